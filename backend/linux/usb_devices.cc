#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <memory>

#include <usb_devices.h>

namespace {

/* The longest sysfs attribute read: a string descriptor holds at most 126 UTF-16 units. */
constexpr std::size_t MAX_ATTRIBUTE = 512;

/* Where the kernel shows its USB devices, one folder each. */
constexpr char const *SYSFS_DEVICES = "/sys/bus/usb/devices/";

std::string ascii_string(libusb_device_handle *handle, std::uint8_t index) {
    unsigned char text[256];
    int const length = libusb_get_string_descriptor_ascii(handle, index, text, sizeof(text));
    return length > 0 ? std::string(reinterpret_cast<char *>(text), std::size_t(length)) : "";
}

/* The text of sysfs attribute `name` of the device folder `folder`, without its line end. */
std::string attribute(std::string const &folder, char const *name) {
    std::ifstream file(folder + name);
    std::string text(MAX_ATTRIBUTE, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(std::max<std::streamsize>(file.gcount(), 0)));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0'))
        text.pop_back();
    return text;
}

} // namespace

Usb_device_info describe(libusb_device *device) {
    libusb_device_descriptor desc{};
    libusb_get_device_descriptor(device, &desc);
    return {libusb_get_bus_number(device),
            libusb_get_device_address(device),
            desc.idVendor,
            desc.idProduct,
            "",
            ""};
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

Kernel_strings kernel_strings(unsigned bus, unsigned address) {
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(SYSFS_DEVICES), closedir);
    if (!dir)
        return {};
    std::string const wanted_bus = std::to_string(bus);
    std::string const wanted_address = std::to_string(address);
    while (dirent const *entry = readdir(dir.get())) {
        if (entry->d_name[0] == '.')
            continue;
        std::string const folder = SYSFS_DEVICES + std::string(entry->d_name) + '/';
        if (attribute(folder, "busnum") == wanted_bus &&
            attribute(folder, "devnum") == wanted_address)
            return {attribute(folder, "manufacturer"), attribute(folder, "product"),
                    attribute(folder, "serial")};
    }
    return {};
}

std::vector<Usb_device_info> list_usb_devices(libusb_context &ctx, libusb_device_handle *in_use) {
    std::vector<Usb_device_info> found;
    libusb_device **list = nullptr;
    ssize_t const count = libusb_get_device_list(&ctx, &list);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device *const device = list[i];
        Usb_device_info info = describe(device);
        Kernel_strings const kernel = kernel_strings(info.bus, info.address);
        info.manufacturer_name = kernel.manufacturer;
        info.product_name = kernel.product;
        libusb_device_descriptor desc{};
        libusb_get_device_descriptor(device, &desc);
        /* Asked of the device only where the kernel keeps no copy. */
        bool const ask_product = desc.iProduct != 0 && info.product_name.empty();
        bool const ask_manufacturer = desc.iManufacturer != 0 && info.manufacturer_name.empty();
        if (ask_product || ask_manufacturer) {
            libusb_device_handle *handle = nullptr;
            bool const own = !(in_use && libusb_get_device(in_use) == device);
            if (!own)
                handle = in_use;
            else if (libusb_open(device, &handle) != LIBUSB_SUCCESS)
                handle = nullptr;
            if (handle && ask_product)
                info.product_name = ascii_string(handle, desc.iProduct);
            if (handle && ask_manufacturer)
                info.manufacturer_name = ascii_string(handle, desc.iManufacturer);
            if (handle && own)
                libusb_close(handle);
        }
        found.push_back(std::move(info));
    }
    if (count >= 0)
        libusb_free_device_list(list, 1);
    std::sort(found.begin(), found.end(), [](Usb_device_info const &a, Usb_device_info const &b) {
        return a.bus != b.bus ? a.bus < b.bus : a.address < b.address;
    });
    return found;
}
