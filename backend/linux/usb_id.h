#pragma once

#include <cstdint>

/* Vendor and product id of a USB device, as the device descriptor gives them. */
struct Usb_id {
    std::uint16_t vendor;
    std::uint16_t product;

    bool operator==(Usb_id const &) const = default;
};

/*
 * Reads "VID:PID": one to four hexadecimal digits on each side of the colon,
 * either case, nothing else. Writes `out` and returns true only for such a
 * text; a null text is refused.
 */
bool parse_usb_id(char const *text, Usb_id &out);
