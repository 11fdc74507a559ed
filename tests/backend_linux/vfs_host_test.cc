#include <algorithm>
#include <chrono>
#include <csignal>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <child_process.h>
#include <emulated_devices.h>
#include <usb_testbed.h>
#include <vfs_host_run.h>

namespace {

using namespace std::chrono_literals;

char const *const WAITING = "libusb: waiting until device is plugged...\n";
char const *const PLUGGED = "libusb: device is plugged\n";

/*
 * The commands a person runs to watch one control request from submission to
 * completion. After the handling the file is no longer read-ready: nothing
 * is in flight, so the watcher leaves the device's node, which always polls
 * writable, alone; the readiness after the handling is not asked here all the
 * same, since an arrival's handling may still be on its way.
 */
char const *const CYCLE =
    "open /libusb\nusb-control\nwait h1 2000\nready h1\nhandle-events\nclose h1\n";

/*
 * vfs-host runs as a child process inside this process's testbed: it
 * inherits the preload and the testbed's environment, so its libusb sees
 * the emulated /sys and /dev and its requests reach the fake devices here.
 *
 * The testbed sends each uevent to every listener twice, each time
 * connecting and then writing, and aborts the test when a listener that took
 * the connection is gone by the write. A vfs-host whose run ends once the
 * device arrives could end between the two under load; such a run takes its
 * commands from standard input, which the test keeps open until the uevents
 * of the arrival are sent.
 */
class Vfs_host_test : public Usb_testbed_test {};

TEST_F(Vfs_host_test, one_control_request_is_seen_from_submission_to_completion) {
    struct Cycle_case {
        char const *name;
        std::vector<std::string> args;
        bool other_device_first; /* a device of other ids is plugged before vfs-host starts */
        std::string wait_log;    /* what the backend says while it waits */
    };
    Cycle_case const cases[]{
        /* An empty testbed has no /sys/bus/usb until a device is added. */
        {"the first device that appears",
         {},
         false,
         "linux backend: this system has no USB bus (no /sys/bus/usb)\n"
         "linux backend: waiting for any USB device\n"},
        {"--usb-device picks its device past another",
         {"--usb-device", "1234:5678"},
         true,
         "linux backend: waiting for USB device 1234:5678\n"
         "linux backend: skipped USB device 001:004 4321:8765 (not 1234:5678)\n"},
        {"--usb-device BUS:DEVICE picks its device by where it sits",
         {"--usb-device", "1:2"},
         true,
         "linux backend: waiting for the USB device at 001:002\n"
         "linux backend: skipped USB device 001:004 4321:8765 (not at 001:002)\n"},
    };
    for (Cycle_case const &c : cases) {
        SCOPED_TRACE(c.name);
        Fake_usb_device *other = nullptr;
        if (c.other_device_first)
            other = &_bed->plug(other_device.description, other_device.node, other_device.reply);

        Child_process host(ORBELN_VFS_HOST, linux_backend_args(c.args), CYCLE);

        /* The open waits for the device: it is added only once the wait has begun. */
        ASSERT_TRUE(host.await_stderr(WAITING, 60s)) << host.err();
        EXPECT_EQ(host.err().find(PLUGGED), std::string::npos);
        std::this_thread::sleep_for(200ms);
        Fake_usb_device &device =
            _bed->plug(first_device.description, first_device.node, first_device.reply);

        Child_process::Outcome const end = host.finish(60s);
        EXPECT_TRUE(end.exited);
        EXPECT_EQ(end.status, 0);
        EXPECT_EQ(end.err, WAITING + c.wait_log + PLUGGED);

        std::vector<std::string> const expected{
            "OPEN_OK h1",
            "submitted t1",
            "ready after N us",
            "read_ready=1 write_ready=1",
            "t1 complete status=COMPLETED length=18 data=" + hex(first_device.reply),
            "handled",
            "closed h1",
        };
        std::vector<std::string> seen = lines_of(end.out);
        /* The wait's duration varies; only its form is checked. */
        if (seen.size() > 2 && std::regex_match(seen[2], std::regex("ready after [0-9]+ us")))
            seen[2] = "ready after N us";
        EXPECT_EQ(seen, expected) << end.out;

        EXPECT_EQ(device.submitted(), 1u);
        if (other) {
            EXPECT_EQ(other->submitted(), 0u);
        }
        _bed->clear();
    }
}

TEST_F(Vfs_host_test, a_long_wait_says_what_it_skipped_and_that_it_still_waits) {
    Child_process host(ORBELN_VFS_HOST, linux_backend_args({"--usb-device", "1234:5678"}),
                       "open /libusb\n");
    ASSERT_TRUE(host.await_stderr("waiting for USB device 1234:5678\n", 60s)) << host.err();

    /* A device that arrives during the wait and does not match is named as it comes. */
    _bed->plug(other_device.description, other_device.node, other_device.reply);
    ASSERT_TRUE(host.await_stderr("skipped USB device 001:004 4321:8765 (not 1234:5678)\n", 60s))
        << host.err();
    ASSERT_TRUE(host.await_stderr("linux backend: still waiting for USB device 1234:5678\n", 60s))
        << host.err();
    _bed->plug(first_device.description, first_device.node, first_device.reply);

    Child_process::Outcome const end = host.finish(60s);
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(end.out, "OPEN_OK h1\n");
    std::string const tail = "still waiting for USB device 1234:5678\n" + std::string(PLUGGED);
    EXPECT_EQ(end.err.substr(end.err.size() - std::min(end.err.size(), tail.size())), tail);
}

/* Every line of the monitor begins with the monotonic time in brackets. */
bool stamped(std::string const &out) {
    std::regex const form(R"(\[[0-9]+\.[0-9]{6}\] [a-z].*)");
    for (std::string const &line : lines_of(out))
        if (!std::regex_match(line, form))
            return false;
    return true;
}

/* The text of the monitor's lines without their stamps, in order. */
std::vector<std::string> unstamped(std::string const &out) {
    std::vector<std::string> lines;
    for (std::string const &line : lines_of(out))
        lines.push_back(line.substr(line.find("] ") + 2));
    return lines;
}

TEST_F(Vfs_host_test, the_monitor_tells_arrivals_departures_readiness_and_event_handling) {
    _bed->plug(first_device.description, first_device.node, first_device.reply);
    /* -v: each handling shows, though it completes nothing. */
    Child_process host(ORBELN_VFS_HOST, linux_backend_args({"-v", "monitor"}));
    ASSERT_TRUE(host.await_stdout("] opened /libusb until SIGINT, SIGTERM or SIGHUP\n", 60s))
        << host.err();
    ASSERT_TRUE(host.await_stdout("] arrived 001:002 1234:5678\n", 60s));
    /* The arrivals the enumeration found make the file ready: -v shows that handling. */
    ASSERT_TRUE(host.await_stdout("] ready\n", 60s));
    ASSERT_TRUE(host.await_stdout("] handled\n", 60s));

    _bed->plug(other_device.description, other_device.node, other_device.reply);
    ASSERT_TRUE(host.await_stdout("] arrived 001:004 4321:8765\n", 60s));
    _bed->unplug(other_device.description);
    ASSERT_TRUE(host.await_stdout("] left 001:004 4321:8765\n", 60s));

    host.signal(SIGTERM);
    Child_process::Outcome const end = host.finish(60s);
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, 0);
    EXPECT_TRUE(stamped(end.out));
    std::vector<std::string> const lines = unstamped(end.out);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines.front(), "opened /libusb until SIGINT, SIGTERM or SIGHUP");
    EXPECT_EQ(lines.back(), "stopped");
    auto const arrived = std::find(lines.begin(), lines.end(), "arrived 001:004 4321:8765");
    auto const left = std::find(lines.begin(), lines.end(), "left 001:004 4321:8765");
    EXPECT_LT(arrived, left);
}

TEST(Vfs_host_monitor, with_the_sim_backend_and_v_it_tells_each_event_until_sigint) {
    Child_process host(ORBELN_VFS_HOST,
                       {"-v", "--io-interval", "50", "--io-events", "2", "monitor"});
    ASSERT_TRUE(host.await_stdout("] opened /libusb", 60s)) << host.err();
    auto const handled = [&] {
        std::vector<std::string> const lines = unstamped(host.out());
        return std::count(lines.begin(), lines.end(), "handled");
    };
    for (int i = 0; i < 100 && handled() < 2; ++i)
        host.await_stdout("never printed", 50ms);
    host.signal(SIGINT);
    Child_process::Outcome const end = host.finish(60s);
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, 0);
    EXPECT_TRUE(stamped(end.out));
    std::vector<std::string> const expected{"opened /libusb until SIGINT, SIGTERM or SIGHUP",
                                            "ready",
                                            "handled",
                                            "ready",
                                            "handled",
                                            "stopped"};
    EXPECT_EQ(unstamped(end.out), expected) << end.out;
}

TEST_F(Vfs_host_test, a_signal_ends_the_monitor_while_it_waits_for_the_device) {
    struct Case {
        char const *name;
        std::vector<std::string> args;
        int signal;
    };
    Case const cases[]{
        {"sim", {"--device-delay", "60000", "monitor"}, SIGINT},
        {"linux", linux_backend_args({"monitor"}), SIGTERM},
        {"the terminal closing", linux_backend_args({"monitor"}), SIGHUP},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.name);
        Child_process host(ORBELN_VFS_HOST, c.args);
        ASSERT_TRUE(host.await_stderr(WAITING, 60s)) << host.err();
        std::this_thread::sleep_for(100ms);
        host.signal(c.signal);
        Child_process::Outcome const end = host.finish(60s);
        EXPECT_TRUE(end.exited);
        EXPECT_EQ(end.status, 0);
        std::vector<std::string> const expected{"stopped before the device was plugged"};
        EXPECT_EQ(unstamped(end.out), expected);
        EXPECT_EQ(end.err.find(PLUGGED), std::string::npos);
    }
}

/* Needs no testbed: the option is refused before any backend is asked. */
TEST(Vfs_host_options, a_malformed_usb_device_is_a_usage_error) {
    char const *const malformed[]{"12345:1", "1234",        "12g4:5678", ":5678",
                                  "1234:",   "1234:5678:9", ""};
    for (char const *text : malformed) {
        SCOPED_TRACE(text);
        Child_process host(ORBELN_VFS_HOST,
                           linux_backend_args({"--usb-device", text, "-e", "open /libusb"}));
        Child_process::Outcome const end = host.finish(60s);
        EXPECT_TRUE(end.exited);
        EXPECT_EQ(end.status, 2);
        EXPECT_EQ(end.out, "");
        EXPECT_NE(end.err.find(std::string("--usb-device: '") + text + "' is not VID:PID"),
                  std::string::npos)
            << end.err;
        EXPECT_EQ(end.err.find("libusb:"), std::string::npos) << end.err;
    }
}

} // namespace

TEST_F(Vfs_host_test, the_demo_runs_on_the_real_device_and_says_so) {
    _bed->plug(first_device.description, first_device.node, first_device.reply);
    Child_process host(ORBELN_VFS_HOST, linux_backend_args({"demo"}));
    Child_process::Outcome const end = host.finish(60s);
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_NE(end.out.find("# The linux backend uses the first USB device that appears;\n"),
              std::string::npos)
        << end.out;
    EXPECT_EQ(end.out.find("simulated"), std::string::npos) << end.out;
    for (char const *line :
         {"> usb-control\nsubmitted t1\n", "t8 complete status=COMPLETED",
          "\n8 rounds: 8 transfers submitted, 8 completed; ", "\nsignal-to-ready latency over "})
        EXPECT_NE(end.out.find(line), std::string::npos) << line << " in " << end.out;
}

TEST_F(Vfs_host_test, sigint_ends_the_wait_for_the_device_and_the_run) {
    Child_process host(ORBELN_VFS_HOST, linux_backend_args({"-e", "open /libusb"}));
    ASSERT_TRUE(host.await_stderr("waiting for any USB device\n", 60s)) << host.err();
    host.signal(SIGINT);
    Child_process::Outcome const end = host.finish(60s);
    EXPECT_TRUE(end.exited);
    /* 130 only when the handle the open built is undone and the heap is empty. */
    EXPECT_EQ(end.status, 130) << end.err;
    EXPECT_EQ(end.out, "");
    std::string const tail = "vfs-host: interrupted\n";
    EXPECT_EQ(end.err.substr(end.err.size() - std::min(end.err.size(), tail.size())), tail)
        << end.err;
}
