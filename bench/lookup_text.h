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

/* A tag of at least `bytes` characters, built like `tag_with_attributes`. */
inline std::string tag_of_size(std::size_t bytes) {
    std::string const last = " name=\"usb0\"/>";
    std::string tag = "<libusb";
    for (std::size_t i = 1; tag.size() + last.size() < bytes; ++i)
        tag += " attr" + std::to_string(i) + "=\"value-of-20-chars-x\"";
    return tag + last;
}

/* A configuration of at least `bytes` characters: `<vfs>` holding `<libusb></libusb>` children. */
inline std::string config_of_size(std::size_t bytes) {
    std::string const child = "<libusb></libusb>";
    std::string config = "<vfs>";
    while (config.size() + child.size() + 6 <= bytes)
        config += child;
    return config + "</vfs>";
}
