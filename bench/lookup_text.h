#pragma once

#include <cstddef>
#include <string>

/*
 * The start tags the configuration lookup is measured on. Each is a whole
 * element, `<libusb .../>`, so a general XML parser takes it as a document.
 * In every tag but the small one the attribute `name` stands last, so a
 * lookup has to walk every attribute before it.
 */

/* `<libusb name="usb0"/>`: the configuration of the usual host. */
inline std::string small_tag() {
    return "<libusb name=\"usb0\"/>";
}

/* `count` attributes in all, the last one `name`, the others with 20-character values. */
inline std::string tag_with_attributes(std::size_t count) {
    std::string tag = "<libusb";
    for (std::size_t i = 1; i < count; ++i)
        tag += " attr" + std::to_string(i) + "=\"value-of-20-chars-x\"";
    tag += " name=\"usb0\"/>";
    return tag;
}

/* A tag of about `bytes` characters (at least one attribute besides `name`). */
inline std::string tag_of_size(std::size_t bytes) {
    std::size_t const per_attribute = tag_with_attributes(3).size() - tag_with_attributes(2).size();
    std::size_t const fixed = tag_with_attributes(1).size();
    std::size_t count = bytes > fixed ? (bytes - fixed) / per_attribute + 1 : 1;
    return tag_with_attributes(count < 2 ? 2 : count);
}
