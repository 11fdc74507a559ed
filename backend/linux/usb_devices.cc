/*
 * Turns libusb's view of the bus into plain values and into the text the log uses for a device.
 * Listing reads ids and addresses from what libusb already holds and opens a device only to ask
 * for its product string, so one that cannot be opened is still listed, without a name.
 */
#include <algorithm>
#include <cstdio>

#include <usb_devices.h>

namespace {

std::string product_string(libusb_device_handle *handle, std::uint8_t index) {
    unsigned char text[256];
    // A negative length is an error code; it gives an empty string, just as an empty answer does.
    int const length = libusb_get_string_descriptor_ascii(handle, index, text, sizeof(text));
    return length > 0 ? std::string(reinterpret_cast<char *>(text), std::size_t(length)) : "";
}

} // namespace

Usb_device_info describe(libusb_device *device) {
    libusb_device_descriptor desc{};
    libusb_get_device_descriptor(device, &desc);
    return {libusb_get_bus_number(device), libusb_get_device_address(device), desc.idVendor,
            desc.idProduct, ""};
}

std::string id_text(std::uint16_t vendor, std::uint16_t product) {
    char text[16];
    std::snprintf(text, sizeof(text), "%04x:%04x", vendor, product);
    return text;
}

// For bus 1, address 2 and id 1234:5678 this gives "001:002 1234:5678".
std::string device_name(Usb_device_info const &info) {
    char text[32];
    std::snprintf(text, sizeof(text), "%03u:%03u ", info.bus, info.address);
    return text + id_text(info.vendor, info.product);
}

std::vector<Usb_device_info> list_usb_devices(libusb_context &ctx, libusb_device_handle *in_use) {
    std::vector<Usb_device_info> found;
    libusb_device **list = nullptr;
    ssize_t const count = libusb_get_device_list(&ctx, &list);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device *const device = list[i];
        Usb_device_info info = describe(device);
        libusb_device_descriptor desc{};
        libusb_get_device_descriptor(device, &desc);
        if (desc.iProduct != 0) {
            // The device in use is asked through its existing handle, so it is not opened a second
            // time.
            if (in_use && libusb_get_device(in_use) == device) {
                info.product_name = product_string(in_use, desc.iProduct);
            } else if (libusb_device_handle *handle = nullptr;
                       libusb_open(device, &handle) == LIBUSB_SUCCESS) {
                info.product_name = product_string(handle, desc.iProduct);
                libusb_close(handle);
            }
        }
        found.push_back(std::move(info));
    }
    // A negative count means no list was made, so there is nothing to free. The 1 also drops the
    // reference held on each device.
    if (count >= 0)
        libusb_free_device_list(list, 1);
    std::sort(found.begin(), found.end(), [](Usb_device_info const &a, Usb_device_info const &b) {
        return a.bus != b.bus ? a.bus < b.bus : a.address < b.address;
    });
    return found;
}
