#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <backend_control.h>

/*
 * A device's descriptors as `lsusb -v` lays them out: the device, each
 * configuration, each interface's alternate settings and their endpoints,
 * with lsusb's field names and nesting; class-specific descriptors as hex
 * bytes. `string_of` gives the text that follows a non-zero string index
 * (its decoded text, or why it could not be read); it is asked once per
 * index. A class code is followed by its name from the USB's short public
 * table of class codes (`3 Human Interface Device`); vendor, product,
 * subclass and protocol names are left out: they come from a database of
 * ids that vfs-host does not carry.
 */
std::string description_text(Usb_description const &description,
                             std::function<std::string(std::uint8_t)> const &string_of);

/* The name of USB class code `code` ("Human Interface Device"); "" for a code without one. */
char const *class_name(std::uint8_t code);

/*
 * `Device Status:` and what its bits say, as lsusb -v ends with it, for a
 * device that answered GET_STATUS; "" for one that did not (none).
 */
std::string device_status_text(std::optional<std::uint16_t> status);
