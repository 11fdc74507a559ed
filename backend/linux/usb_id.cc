/*
 * Parses the text that selects a USB device, either as an id in hexadecimal or as a place on the
 * bus in decimal, and tests devices against the result. Both parsers fill their output only on
 * success, so a failed call leaves the caller's value as it was.
 */
#include <cstdio>
#include <string_view>

#include <usb_id.h>

#include <util/text.h>

namespace {

/* Reads up to four digits from `text`, stopping at the first non-digit. */
bool parse_part(char const *&text, std::uint16_t &out) {
    // Advances the caller's pointer to the first character not read. "046d" runs through 0, 4, 70
    // and 1133; a fifth digit fails, so the value fits 16 bits.
    unsigned value = 0;
    int digits = 0;
    for (int d; (d = Orbeln::hex_digit_value(*text)) >= 0; ++text) {
        if (++digits > 4)
            return false;
        value = value * 16 + static_cast<unsigned>(d);
    }
    out = static_cast<std::uint16_t>(value);
    return digits > 0;
}

} // namespace

bool parse_usb_id(char const *text, Usb_id &out) {
    if (!text)
        return false;
    Usb_id id{};
    // The first part leaves `text` on the separator, which is checked and then stepped over.
    if (!parse_part(text, id.vendor) || *text++ != ':')
        return false;
    if (!parse_part(text, id.product) || *text != '\0')
        return false;
    out = id;
    return true;
}

namespace {

/* One to three decimal digits up to `end`. */
bool decimal_part(char const *text, char const *end, unsigned &out) {
    if (end - text < 1 || end - text > 3)
        return false;
    unsigned value = 0;
    for (; text < end; ++text) {
        if (*text < '0' || *text > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(*text - '0');
    }
    out = value;
    return true;
}

} // namespace

bool Usb_device_filter::matches(Usb_device_info const &d) const {
    if (auto const *id = std::get_if<Usb_id>(&wanted))
        return *id == Usb_id{d.vendor, d.product};
    return std::get<Usb_location>(wanted) == Usb_location{d.bus, d.address};
}

std::string Usb_device_filter::text() const {
    char text[48];
    if (auto const *id = std::get_if<Usb_id>(&wanted))
        std::snprintf(text, sizeof(text), "%04x:%04x", id->vendor, id->product);
    else
        std::snprintf(text, sizeof(text), "at %03u:%03u", std::get<Usb_location>(wanted).bus,
                      std::get<Usb_location>(wanted).address);
    return text;
}

// The decimal form is tried first, so "123:456" means bus 123, address 456; as an id it must be
// written "0123:0456", since four digits are too many for `decimal_part`. "046d:c52b" fails there
// and is read as an id.
bool parse_usb_device_filter(char const *text, Usb_device_filter &out) {
    if (!text)
        return false;
    std::string_view const t = text;
    std::size_t const colon = t.find(':');
    Usb_location at{};
    if (colon != std::string_view::npos && decimal_part(text, text + colon, at.bus) &&
        decimal_part(text + colon + 1, text + t.size(), at.address)) {
        out.wanted = at;
        return true;
    }
    Usb_id id{};
    if (!parse_usb_id(text, id))
        return false;
    out.wanted = id;
    return true;
}
