#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <backend_control.h>

/* Vendor and product id of a USB device, as the device descriptor gives them. */
struct Usb_id {
    std::uint16_t vendor;
    std::uint16_t product;

    bool operator==(Usb_id const &) const = default;
};

/* Where a USB device sits: its bus number and its address on the bus. */
struct Usb_location {
    unsigned bus;
    unsigned address;

    bool operator==(Usb_location const &) const = default;
};

/*
 * Reads "VID:PID": one to four hexadecimal digits on each side of the colon,
 * either case, nothing else. Writes `out` and returns true only for such a
 * text; a null text is refused.
 */
bool parse_usb_id(char const *text, Usb_id &out);

/*
 * The device --usb-device picks: "BUS:DEVICE", one to three decimal digits
 * on each side (001:002, as lsusb prints and its -s takes them), or else
 * "VID:PID" as parse_usb_id reads it. The two never overlap.
 */
struct Usb_device_filter {
    std::variant<Usb_id, Usb_location> wanted;

    bool matches(Usb_device_info const &device) const;

    /* "1234:5678", or "at 001:002". */
    std::string text() const;
};

/* Reads a filter; false, with `out` left alone, for a text of neither form. */
bool parse_usb_device_filter(char const *text, Usb_device_filter &out);
