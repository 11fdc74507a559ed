#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <umockdev.h>

#include <fake_usb_device.h>

/*
 * The process's umockdev testbed: an emulated /sys and /dev that libusb
 * sees instead of the machine's, with the uevents of plugging and
 * unplugging, and a fake device behind each device node. It works only
 * under umockdev's preload (the test runs as `umockdev-wrapper <test>`).
 *
 * One testbed for the whole process, created on first use and kept until
 * process exit, and so are its fake devices: detaching an ioctl handler
 * races inside umockdev with its own worker thread, so nothing is ever
 * detached. Its directory is removed at exit. A fake device is attached to its node once and
 * reprogrammed at every plug.
 */
class Usb_testbed {
public:
    /* The testbed, or null with the reason in `why_not` where umockdev cannot run here. */
    static Usb_testbed *instance(std::string &why_not);

    /*
     * Loads the device description `description` (a file name in the
     * test's devices folder) and announces the arrival of the device. The
     * fake device behind its node `devnode` answers control transfers with
     * `reply`.
     */
    Fake_usb_device &plug(char const *description, char const *devnode,
                          std::vector<unsigned char> const &reply);

    /* Announces that the device loaded from `description` leaves, and removes it. */
    void unplug(char const *description);

    /* Unplugs every device still plugged. */
    void clear();

private:
    explicit Usb_testbed(UMockdevTestbed *testbed) : _testbed(testbed) {}

    UMockdevTestbed *const _testbed;
    std::map<std::string, std::unique_ptr<Fake_usb_device>> _fakes; /* by node */
    std::map<std::string, std::string> _plugged;                    /* sysfs path by description */
};
