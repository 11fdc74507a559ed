#pragma once

#include <string>
#include <vector>

#include <umockdev.h>

class Fake_usb_device;

/*
 * The process's umockdev testbed: an emulated /sys and /dev that libusb
 * sees instead of the machine's, with the uevents of plugging and
 * unplugging. It works only under umockdev's preload (the test runs as
 * `umockdev-wrapper <test>`).
 *
 * One testbed for the whole process, created on first use and kept until
 * process exit: umockdev's teardown of an ioctl handler races with its own
 * worker thread, so the testbed is never destroyed. `clear` unplugs what a
 * test left behind and detaches every fake device.
 */
class Usb_testbed {
public:
    /* The testbed, or null with the reason in `why_not` where umockdev cannot run here. */
    static Usb_testbed *instance(std::string &why_not);

    /*
     * Loads the device description `description` (a file name in the
     * test's devices folder), puts `device` behind its node `devnode` and
     * announces the arrival. Returns the device's sysfs path. `device` must
     * stay alive until `clear`.
     */
    std::string plug(char const *description, char const *devnode, Fake_usb_device &device);

    /* Announces that the device at `syspath` leaves, and removes it. */
    void unplug(std::string const &syspath);

    void clear();

private:
    explicit Usb_testbed(UMockdevTestbed *testbed) : _testbed(testbed) {}

    UMockdevTestbed *const _testbed;
    std::vector<std::string> _plugged;
    std::vector<std::string> _attached;
};
