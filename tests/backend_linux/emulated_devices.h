#pragma once

#include <vector>

/*
 * The devices the tests plug into the testbed: a description in devices/, the
 * node it creates, and the device descriptor its fake device answers a
 * GET_DESCRIPTOR with. The bcdDevice bytes (12, 13) mark which device answered.
 */
struct Emulated_device {
    char const *description;
    char const *node;
    std::vector<unsigned char> reply;
};

inline Emulated_device const first_device{
    "fake_device.umockdev",
    "/dev/bus/usb/001/002",
    {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0x5a, 0xa5, 1, 2, 0, 1}};

/* The first device again, after an unplug, under a new device number. */
inline Emulated_device const replugged_device{
    "fake_device_replugged.umockdev",
    "/dev/bus/usb/001/003",
    {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0xc3, 0x3c, 1, 2, 0, 1}};

/* A device of other ids (4321:8765). */
inline Emulated_device const other_device{
    "other_device.umockdev",
    "/dev/bus/usb/001/004",
    {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x21, 0x43, 0x65, 0x87, 0xc3, 0x3c, 1, 2, 0, 1}};

/*
 * The first device with descriptors a hostile device may send: its
 * configuration's one interface counts one endpoint, and the descriptor after
 * the interface says bLength 255 but only its first 7 bytes are there, an
 * endpoint descriptor in the one and a class-specific one in the other.
 */
inline Emulated_device const short_endpoint_device{"short_endpoint.umockdev",
                                                   "/dev/bus/usb/001/002", first_device.reply};
inline Emulated_device const short_class_descriptor_device{
    "short_class_descriptor.umockdev", "/dev/bus/usb/001/002", first_device.reply};

/* The first device with the strings the kernel read at enumeration in sysfs: "Acme", "Fake Pad". */
inline Emulated_device const named_device{"named_device.umockdev", first_device.node,
                                          first_device.reply};
