#include <chrono>
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include <child_process.h>
#include <emulated_devices.h>
#include <usb_testbed.h>
#include <vfs_host_run.h>

namespace {

using namespace std::chrono_literals;

class Interrupted_run_test : public Usb_testbed_test {};

/*
 * SIGINT while a script waits in usb-drain ends the run with 130, and the
 * transfers outstanding then are cancelled and named, their completions
 * printed, as at the run's normal end.
 */
TEST_F(Interrupted_run_test, sigint_in_a_drain_cancels_and_names_what_is_outstanding) {
    _bed->plug(first_device.description, first_device.node, first_device.reply);
    /* The fake device holds an interrupt IN transfer until it is cancelled. */
    Child_process host(ORBELN_VFS_HOST,
                       linux_backend_args({"-q", "-e",
                                           "open /libusb; usb-claim 0; usb-interrupt 0x81 8; "
                                           "usb-interrupt 0x81 8; usb-drain 60000"}));
    ASSERT_TRUE(host.await_stdout("submitted t2\n", 60s)) << host.err();
    host.signal(SIGINT);
    Child_process::Outcome const end = host.finish(60s);
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, 130);
    EXPECT_EQ(end.out, "OPEN_OK h1\nclaimed 0\nsubmitted t1\nsubmitted t2\n"
                       "leaving: cancelling 2 outstanding: t1 t2\n"
                       "t1 complete status=CANCELLED length=0 data=\n"
                       "t2 complete status=CANCELLED length=0 data=\n");
    EXPECT_EQ(end.err, "vfs-host: interrupted\n");
}

} // namespace
