#pragma once

#include <string>
#include <vector>

#include <libusb.h>

#include <backend_control.h>

/* Bus, address and ids of `device`, from what libusb holds (no request to the device). */
Usb_device_info describe(libusb_device *device);

/* "1234:5678": vendor and product id in lower-case hexadecimal. */
std::string id_text(std::uint16_t vendor, std::uint16_t product);

/* "001:002 1234:5678", as the backend's log names a device. */
std::string device_name(Usb_device_info const &info);

/*
 * The strings the kernel read from the device at `bus` and `address` when it
 * enumerated it, as sysfs keeps them (its attributes manufacturer, product
 * and serial); each empty where the kernel has none.
 */
struct Kernel_strings {
    std::string manufacturer;
    std::string product;
    std::string serial;
};
Kernel_strings kernel_strings(unsigned bus, unsigned address);

/*
 * Every device of `ctx`, in bus and address order, with its manufacturer and
 * product strings: the kernel's copies, or, where it keeps none, what the
 * device gives. `in_use` (may be null) is an open handle whose device is
 * asked through it; others are opened for the question and closed.
 */
std::vector<Usb_device_info> list_usb_devices(libusb_context &ctx, libusb_device_handle *in_use);
