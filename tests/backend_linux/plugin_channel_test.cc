/*
 * Runs the plug-in's file system inside the test process and checks that its file's read readiness
 * follows pending USB work. The test opens the file on an emulated device, submits a descriptor
 * request straight to the backend, then alternates between waiting for readiness and handling
 * events until the completion can be taken.
 */
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libusb.h>

#include <descriptor_request.h>
#include <emulated_devices.h>
#include <hosted/env.h>
#include <hosted/heap.h>
#include <hosted/log.h>
#include <libusb/backend.h>
#include <linux_backend.h>
#include <plugin/libusb_file_system.h>
#include <usb_testbed.h>

namespace {

/* The VFS host's side of the plug-in: its allocator and component, and a user that counts wake-ups.
 */
struct Counting_vfs_env : Vfs::Env, Vfs::Vfs_user {
    Counting_vfs_env(Hosted::Env &env, Orbeln::Allocator &alloc) : _env(env), _alloc(alloc) {}

    Orbeln::Allocator &alloc() override { return _alloc; }
    Orbeln::Env &env() override { return _env; }
    Vfs::Vfs_user &vfs_user() override { return *this; }
    void wake_up() override { ++wakeups; }

    Hosted::Env &_env;
    Orbeln::Allocator &_alloc;
    unsigned wakeups = 0;
};

/* The backend seen through the plug-in's file, as a host sees it: its read readiness. */
class Plugin_channel_test : public Usb_testbed_test {
protected:
    void TearDown() override {
        // The backend control and the signaling flag outlive a single test, so both are put back
        // here, and the backend is shut down before the base class tears down its part.
        orbeln_usb_backend_control().shutdown();
        libusb_orbeln_backend_signaling = false;
        Usb_testbed_test::TearDown();
    }

    bool serve_until(std::function<bool()> const &done) {
        return ::serve_until(_env.entrypoint(), done);
    }

    Hosted::Env _env;
    Hosted::Heap _heap;
};

TEST_F(Plugin_channel_test, the_file_is_read_ready_exactly_while_usb_work_is_pending) {
    _bed->plug(first_device.description, first_device.node, first_device.reply);
    Counting_vfs_env vfs_env(_env, _heap);
    Libusb_file_system fs(vfs_env, Orbeln::Filename("libusb"));

    Vfs::Vfs_handle *handle = nullptr;
    std::vector<Hosted::Log_message> messages;
    {
        Hosted::Log_capture capture;
        ASSERT_EQ(fs.open("/libusb", 0, &handle, _heap), Vfs::OPEN_OK);
        messages = capture.messages();
    }
    std::vector<Hosted::Log_message> const expected{
        {Orbeln::Log::LOG, "libusb: waiting until device is plugged..."},
        {Orbeln::Log::LOG, "libusb: device is plugged"}};
    EXPECT_EQ(messages, expected);

    Backend_control &control = orbeln_usb_backend_control();
    ASSERT_TRUE(control.usb()->submit(device_descriptor_request(), 1).ok());
    std::vector<Usb_completion> done;
    // One round of events need not finish the transfer, so up to 200 rounds are allowed. In each
    // round the file must become ready, and must stop being ready once the events are handled,
    // whether or not a completion came out.
    for (int cycle = 0; cycle < 200 && done.empty(); ++cycle) {
        ASSERT_TRUE(serve_until([&] { return fs.read_ready(*handle); }));
        control.handle_events();
        EXPECT_FALSE(fs.read_ready(*handle));
        done = control.usb()->take_completions();
    }
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].tag, 1u);
    EXPECT_EQ(done[0].status, Usb_transfer_status::COMPLETED);
    EXPECT_GE(vfs_env.wakeups, 1u);
    fs.close(handle);
}

} // namespace
