#include "commands/usb_description.h"

#include <cstdio>
#include <map>

#include "base/text_format.h"

namespace {

/* Lays out one description: a field a line, its name in a column and its value right-aligned. */
class Layout {
public:
    explicit Layout(std::function<std::string(std::uint8_t)> const &string_of)
        : _string_of(string_of) {}

    void line(unsigned indent, std::string const &text) {
        _text += std::string(indent, ' ') + text + '\n';
    }

    // Pads the name to 19 columns and right-aligns the value in 6, so that values end 25 columns
    // past the indent: bLength with 18 gets 12 spaces of padding, 4 more, then the number. A
    // longer name or value is kept whole and pushes the rest to the right. An empty comment adds
    // no trailing space.
    void field(unsigned indent, char const *name, std::string const &value,
               std::string const &comment = "") {
        std::string text = name;
        text.resize(std::max<std::size_t>(text.size(), 19), ' ');
        text += std::string(value.size() < 6 ? 6 - value.size() : 0, ' ') + value;
        if (!comment.empty())
            text += ' ' + comment;
        line(indent, text);
    }

    void number(unsigned indent, char const *name, unsigned value) {
        field(indent, name, std::to_string(value));
    }

    // `digits` counts the hex digits after 0x, filled up with zeros: 0x46d with 4 digits prints
    // 0x046d, which just fills the value column.
    void hex(unsigned indent, char const *name, unsigned value, int digits,
             std::string const &comment = "") {
        char text[16];
        std::snprintf(text, sizeof(text), "0x%0*x", digits, value);
        field(indent, name, text, comment);
    }

    // Binary-coded decimal keeps one decimal digit in each four bits, so printing both bytes in
    // hex yields the version number: 0x0210 becomes 2.10.
    void bcd(unsigned indent, char const *name, std::uint16_t value) {
        char text[16];
        std::snprintf(text, sizeof(text), "%x.%02x", value >> 8, value & 0xff);
        field(indent, name, text);
    }

    /* A string index and, where it is not 0, its text. */
    void string(unsigned indent, char const *name, std::uint8_t index) {
        field(indent, name, std::to_string(index), index ? text_of(index) : "");
    }

    // Keeps the text in the form shown_text gives it. The lookup tests for presence, not content,
    // so an empty text is remembered too.
    std::string text_of(std::uint8_t index) {
        auto const it = _strings.find(index);
        if (it != _strings.end())
            return it->second;
        return _strings[index] = shown_text(_string_of(index));
    }

    /* Descriptors that follow a standard one, each as its bytes in hex. */
    void extra(unsigned indent, std::vector<unsigned char> const &bytes) {
        for (std::size_t at = 0; at < bytes.size();) {
            // The first byte of each descriptor is its length, itself included: 05 24 00 10 01 04
            // 24 02 02 gives a line of five bytes and one of four. A length beyond the end is cut
            // to what is left, and a length of 0 takes all the rest, since `at` would otherwise
            // stand still and the loop never end.
            std::size_t const length =
                bytes[at] ? std::min<std::size_t>(bytes[at], bytes.size() - at) : bytes.size() - at;
            std::string text = "Class-specific Descriptor:";
            char byte[4];
            for (std::size_t i = at; i < at + length; ++i) {
                std::snprintf(byte, sizeof(byte), " %02x", bytes[i]);
                text += byte;
            }
            line(indent, text);
            at += length;
        }
    }

    std::string const &text() const { return _text; }

private:
    // A reference, not a copy: the callback must outlive the Layout, as description_text's
    // parameter does.
    std::function<std::string(std::uint8_t)> const &_string_of;
    std::map<std::uint8_t, std::string> _strings;
    std::string _text;
};

/* The endpoint's transfer type as lsusb names it: "Bulk". */
std::string transfer_type(Usb_endpoint_descriptor const &ep) {
    std::string name = name_of(ep.type());
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
}

void endpoint(Layout &l, Usb_endpoint_descriptor const &ep) {
    l.line(6, "Endpoint Descriptor:");
    l.number(8, "bLength", 7);
    l.number(8, "bDescriptorType", 5);
    l.hex(8, "bEndpointAddress", ep.address, 2,
          " EP " + std::to_string(ep.address & 0x0f) + ((ep.address & 0x80) ? " IN" : " OUT"));
    l.number(8, "bmAttributes", ep.attributes);
    l.field(10, "Transfer Type", "", transfer_type(ep));
    static char const *const synch[] = {"None", "Asynchronous", "Adaptive", "Synchronous"};
    static char const *const usage[] = {"Data", "Feedback", "Implicit feedback Data", "(reserved)"};
    l.field(10, "Synch Type", "", synch[(ep.attributes >> 2) & 3]);
    l.field(10, "Usage Type", "", usage[(ep.attributes >> 4) & 3]);
    unsigned const size = ep.max_packet_size & 0x7ff;
    unsigned const per_frame = 1 + ((ep.max_packet_size >> 11) & 3);
    l.hex(8, "wMaxPacketSize", ep.max_packet_size, 4,
          " " + std::to_string(per_frame) + "x " + std::to_string(size) + " bytes");
    l.number(8, "bInterval", ep.interval);
    l.extra(8, ep.extra);
}

void altsetting(Layout &l, Usb_altsetting_descriptor const &s) {
    l.line(4, "Interface Descriptor:");
    l.number(6, "bLength", 9);
    l.number(6, "bDescriptorType", 4);
    l.number(6, "bInterfaceNumber", s.number);
    l.number(6, "bAlternateSetting", s.alternate);
    l.number(6, "bNumEndpoints", static_cast<unsigned>(s.endpoints.size()));
    l.field(6, "bInterfaceClass", std::to_string(s.interface_class), class_name(s.interface_class));
    l.number(6, "bInterfaceSubClass", s.subclass);
    l.number(6, "bInterfaceProtocol", s.protocol);
    l.string(6, "iInterface", s.string_index);
    l.extra(6, s.extra);
    for (Usb_endpoint_descriptor const &ep : s.endpoints)
        endpoint(l, ep);
}

// Class-specific descriptors of the configuration itself come before its interfaces. The
// interfaces are a list of lists, so bNumInterfaces counts the outer one, while each alternate
// setting gets a block of its own.
void configuration(Layout &l, Usb_config_descriptor const &c, bool active) {
    l.line(2, active ? "Configuration Descriptor: (active)" : "Configuration Descriptor:");
    l.number(4, "bLength", 9);
    l.number(4, "bDescriptorType", 2);
    l.hex(4, "wTotalLength", c.total_length, 4);
    l.number(4, "bNumInterfaces", static_cast<unsigned>(c.interfaces.size()));
    l.number(4, "bConfigurationValue", c.value);
    l.string(4, "iConfiguration", c.string_index);
    l.hex(4, "bmAttributes", c.attributes, 2);
    l.line(6, (c.attributes & 0x40) ? "Self Powered" : "(Bus Powered)");
    if (c.attributes & 0x20)
        l.line(6, "Remote Wakeup");
    // The descriptor counts in steps of 2 mA, so 50 prints as 100mA.
    l.field(4, "MaxPower", std::to_string(2u * c.max_power) + "mA");
    l.extra(4, c.extra);
    for (auto const &settings : c.interfaces)
        for (Usb_altsetting_descriptor const &s : settings)
            altsetting(l, s);
}

} // namespace

std::string description_text(Usb_description const &d,
                             std::function<std::string(std::uint8_t)> const &string_of) {
    Layout l(string_of);
    char id[64];
    std::snprintf(id, sizeof(id), "Bus %03u Device %03u: ID %04x:%04x", d.device.bus,
                  d.device.address, d.device.vendor, d.device.product);
    l.line(0, d.product_index ? id + (" " + l.text_of(d.product_index)) : id);
    l.line(0, "Device Descriptor:");
    l.number(2, "bLength", 18);
    l.number(2, "bDescriptorType", 1);
    l.bcd(2, "bcdUSB", d.usb_version);
    l.field(2, "bDeviceClass", std::to_string(d.device_class),
            d.device_class == 0 ? "(Defined at Interface level)" : class_name(d.device_class));
    l.number(2, "bDeviceSubClass", d.subclass);
    l.number(2, "bDeviceProtocol", d.protocol);
    l.number(2, "bMaxPacketSize0", d.max_packet_size0);
    l.hex(2, "idVendor", d.device.vendor, 4);
    l.hex(2, "idProduct", d.device.product, 4);
    l.bcd(2, "bcdDevice", d.device_version);
    l.string(2, "iManufacturer", d.manufacturer_index);
    l.string(2, "iProduct", d.product_index);
    l.string(2, "iSerial", d.serial_index);
    l.number(2, "bNumConfigurations", static_cast<unsigned>(d.configurations.size()));
    for (Usb_config_descriptor const &c : d.configurations)
        configuration(l, c, c.value == d.active_configuration);
    return l.text();
}

char const *class_name(std::uint8_t code) {
    /* The base classes the USB defines, by code. */
    struct Named {
        std::uint8_t code;
        char const *name;
    };
    static Named const names[] = {
        {0x01, "Audio"},
        {0x02, "Communications"},
        {0x03, "Human Interface Device"},
        {0x05, "Physical Interface Device"},
        {0x06, "Imaging"},
        {0x07, "Printer"},
        {0x08, "Mass Storage"},
        {0x09, "Hub"},
        {0x0a, "CDC Data"},
        {0x0b, "Chip/SmartCard"},
        {0x0d, "Content Security"},
        {0x0e, "Video"},
        {0x0f, "Personal Healthcare"},
        {0x10, "Audio/Video Devices"},
        {0x11, "Billboard Device"},
        {0x12, "USB Type-C Bridge"},
        {0xdc, "Diagnostic"},
        {0xe0, "Wireless"},
        {0xef, "Miscellaneous Device"},
        {0xfe, "Application Specific Interface"},
        {0xff, "Vendor Specific Class"},
    };
    for (Named const &n : names)
        if (n.code == code)
            return n.name;
    return "";
}

std::string device_status_text(std::optional<std::uint16_t> status) {
    if (!status)
        return "";
    char text[32];
    std::snprintf(text, sizeof(text), "Device Status:     0x%04x\n", *status);
    std::string lines = text;
    lines += (*status & 1) ? "  Self Powered\n" : "  (Bus Powered)\n";
    if (*status & 2)
        lines += "  Remote Wakeup Enabled\n";
    return lines;
}
