#include <algorithm>
#include <utility>

#include <usb_device_input.h>

namespace {

char const *const MISSING_INTERFACES =
    "malformed descriptor: a configuration counts interfaces it does not hold";
char const *const MISSING_SETTINGS =
    "malformed descriptor: an interface counts alternate settings it does not hold";
char const *const MISSING_ENDPOINTS =
    "malformed descriptor: an interface counts endpoints it does not hold";
char const *const MISSING_EXTRA =
    "malformed descriptor: class-specific descriptors of a length without their bytes";
char const *const PAST_BUFFER = "malformed descriptor: more bytes received than the buffer holds";
char const *const NO_HEADER = "malformed descriptor: a string descriptor shorter than its header";
char const *const NOT_A_STRING = "malformed descriptor: not a string descriptor";
char const *const LENGTH_BELOW_HEADER =
    "malformed descriptor: a string descriptor whose bLength is below its header";
char const *const LENGTH_PAST_RECEIVED =
    "malformed descriptor: a string descriptor whose bLength is past the bytes received";
char const *const NO_LANGUAGE = "malformed descriptor: a language table without a language";

/* The bytes of the string descriptor header (bLength, bDescriptorType). */
constexpr std::size_t HEADER = 2;

/* `count` entries at `array`: none where the library gave none, a null array with a count. */
template <typename T>
bool holds(T const *array, long count) {
    return count >= 0 && (count == 0 || array != nullptr);
}

std::vector<unsigned char> bytes_of(unsigned char const *extra, int length) {
    return length > 0 ? std::vector<unsigned char>(extra, extra + length)
                      : std::vector<unsigned char>{};
}

Usb_result endpoint_of(libusb_endpoint_descriptor const &ep, Usb_endpoint_descriptor &out) {
    if (!holds(ep.extra, ep.extra_length))
        return {MISSING_EXTRA};
    out = {ep.bEndpointAddress, ep.bmAttributes, ep.wMaxPacketSize, ep.bInterval,
           bytes_of(ep.extra, ep.extra_length)};
    return {};
}

Usb_result setting_of(libusb_interface_descriptor const &d, Usb_altsetting_descriptor &out) {
    if (!holds(d.endpoint, d.bNumEndpoints))
        return {MISSING_ENDPOINTS};
    if (!holds(d.extra, d.extra_length))
        return {MISSING_EXTRA};
    out = {d.bInterfaceNumber,
           d.bAlternateSetting,
           d.bInterfaceClass,
           d.bInterfaceSubClass,
           d.bInterfaceProtocol,
           d.iInterface,
           {},
           bytes_of(d.extra, d.extra_length)};
    for (int e = 0; e < d.bNumEndpoints; ++e)
        if (Usb_result const r = endpoint_of(d.endpoint[e], out.endpoints.emplace_back()); !r.ok())
            return r;
    return {};
}

/* A string descriptor's header, checked against the bytes received into `buffer`. */
Usb_result string_header(std::span<unsigned char const> buffer, int received) {
    if (received < 0 || std::size_t(received) > buffer.size())
        return {PAST_BUFFER};
    if (std::size_t(received) < HEADER)
        return {NO_HEADER};
    if (buffer[1] != LIBUSB_DT_STRING)
        return {NOT_A_STRING};
    if (buffer[0] < HEADER)
        return {LENGTH_BELOW_HEADER};
    return {};
}

/* UTF-16LE code units to UTF-8; an unpaired surrogate becomes U+FFFD. */
std::string utf8_of(std::span<unsigned char const> units) {
    std::string text;
    auto put = [&text](std::uint32_t c) {
        if (c < 0x80) {
            text += static_cast<char>(c);
        } else if (c < 0x800) {
            text += static_cast<char>(0xc0 | (c >> 6));
            text += static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            text += static_cast<char>(0xe0 | (c >> 12));
            text += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            text += static_cast<char>(0x80 | (c & 0x3f));
        } else {
            text += static_cast<char>(0xf0 | (c >> 18));
            text += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
            text += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            text += static_cast<char>(0x80 | (c & 0x3f));
        }
    };
    std::size_t const count = units.size() / 2;
    auto unit_at = [&units](std::size_t i) {
        return std::uint32_t(units[2 * i] | (units[2 * i + 1] << 8));
    };
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t const unit = unit_at(i);
        bool const high = unit >= 0xd800 && unit < 0xdc00;
        std::uint32_t const next = i + 1 < count ? unit_at(i + 1) : 0;
        if (high && next >= 0xdc00 && next < 0xe000) {
            put(0x10000 + ((unit - 0xd800) << 10) + (next - 0xdc00));
            ++i;
        } else {
            put(unit >= 0xd800 && unit < 0xe000 ? 0xfffd : unit);
        }
    }
    return text;
}

} // namespace

Usb_result checked_config(libusb_config_descriptor const &c, Usb_config_descriptor &out) {
    if (!holds(c.interface, c.bNumInterfaces))
        return {MISSING_INTERFACES};
    if (!holds(c.extra, c.extra_length))
        return {MISSING_EXTRA};
    Usb_config_descriptor config{c.wTotalLength,
                                 c.bConfigurationValue,
                                 c.iConfiguration,
                                 c.bmAttributes,
                                 c.MaxPower,
                                 {},
                                 bytes_of(c.extra, c.extra_length)};
    for (int i = 0; i < c.bNumInterfaces; ++i) {
        libusb_interface const &interface = c.interface[i];
        if (!holds(interface.altsetting, interface.num_altsetting))
            return {MISSING_SETTINGS};
        std::vector<Usb_altsetting_descriptor> &settings = config.interfaces.emplace_back();
        for (int a = 0; a < interface.num_altsetting; ++a)
            if (Usb_result const r = setting_of(interface.altsetting[a], settings.emplace_back());
                !r.ok())
                return r;
    }
    out = std::move(config);
    return {};
}

Usb_result first_language(std::span<unsigned char const> buffer, int received,
                          std::uint16_t &langid) {
    if (Usb_result const r = string_header(buffer, received); !r.ok())
        return r;
    /* Only its first entry may have been asked for: bLength may count more than was received. */
    if (std::size_t(received) < HEADER + 2 || buffer[0] < HEADER + 2)
        return {NO_LANGUAGE};
    langid = static_cast<std::uint16_t>(buffer[2] | (buffer[3] << 8));
    return {};
}

Usb_result languages_of(std::span<unsigned char const> buffer, int received,
                        std::vector<std::uint16_t> &langids) {
    if (Usb_result const r = string_header(buffer, received); !r.ok())
        return r;
    if (buffer[0] > received)
        return {LENGTH_PAST_RECEIVED};
    langids.clear();
    for (std::size_t at = HEADER; at + 1 < buffer[0]; at += 2)
        langids.push_back(static_cast<std::uint16_t>(buffer[at] | (buffer[at + 1] << 8)));
    return {};
}

Usb_result string_text(std::span<unsigned char const> buffer, int received, std::string &text) {
    if (Usb_result const r = string_header(buffer, received); !r.ok())
        return r;
    if (buffer[0] > received)
        return {LENGTH_PAST_RECEIVED};
    text = utf8_of(buffer.subspan(HEADER, (buffer[0] - HEADER) & ~std::size_t(1)));
    return {};
}

std::size_t received_bytes(int actual_length, std::size_t capacity) {
    return actual_length < 0 ? 0 : std::min(std::size_t(actual_length), capacity);
}

std::vector<Usb_endpoint_use> endpoint_uses(Usb_config_descriptor const &config,
                                            std::map<unsigned, bool> const &claimed,
                                            std::map<unsigned, unsigned> const &alternates) {
    std::vector<Usb_endpoint_use> uses;
    for (auto const &[interface, detached] : claimed) {
        auto const alt = alternates.find(interface);
        unsigned const alternate = alt == alternates.end() ? 0 : alt->second;
        for (auto const &settings : config.interfaces)
            for (Usb_altsetting_descriptor const &s : settings)
                if (s.number == interface && s.alternate == alternate)
                    for (Usb_endpoint_descriptor const &ep : s.endpoints)
                        uses.push_back({interface, alternate, ep});
    }
    return uses;
}
