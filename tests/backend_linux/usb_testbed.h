#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <chrono>
#include <functional>

#include <gtest/gtest.h>
#include <umockdev.h>

#include <hosted/entrypoint.h>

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

/* A test on the testbed: skipped, with the reason, where umockdev cannot run; unplugs all at its
 * end. */
class Usb_testbed_test : public testing::Test {
protected:
    void SetUp() override {
        std::string why_not;
        _bed = Usb_testbed::instance(why_not);
        if (!_bed)
            GTEST_SKIP() << why_not;
    }

    void TearDown() override {
        if (_bed)
            _bed->clear();
    }

    Usb_testbed *_bed = nullptr;
};

/*
 * Dispatches at `ep` in slices of 20 ms until `done` holds or the slices run
 * out; asks `done` once per slice. True when it held.
 */
inline bool serve_until(Hosted::Entrypoint &ep, std::function<bool()> const &done,
                        int slices = 500) {
    for (int i = 0; i < slices; ++i) {
        if (done())
            return true;
        ep.wait_and_dispatch(std::chrono::milliseconds(20));
    }
    return done();
}
