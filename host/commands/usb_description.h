#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <backend_control.h>

/*
 * A device's descriptors as `lsusb -v` lays them out: the device, each
 * configuration, each interface's alternate settings and their endpoints,
 * with lsusb's field names and nesting; class-specific descriptors as hex
 * bytes. `string_of` gives the text that follows a non-zero string index
 * (its decoded text, or why it could not be read); it is asked once per
 * index. Class, vendor and product names are left out: they come from a
 * database of ids that vfs-host does not carry.
 */
std::string description_text(Usb_description const &description,
                             std::function<std::string(std::uint8_t)> const &string_of);
