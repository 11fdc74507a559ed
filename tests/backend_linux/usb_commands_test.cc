#include <cerrno>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <linux/usbdevice_fs.h>

#include <gtest/gtest.h>

#include <child_process.h>
#include <emulated_devices.h>
#include <usb_testbed.h>
#include <vfs_host_run.h>

namespace {

using namespace std::chrono_literals;
using Answer = Fake_usb_device::Answer;
using Seen = Fake_usb_device::Seen;
using Bytes = std::vector<unsigned char>;

/* vfs-host's USB commands against the emulated first device, plugged before vfs-host starts. */
class Usb_commands_test : public Usb_testbed_test {
protected:
    // The reference lets a test queue answers or hold transfers. That has to happen before
    // vfs-host is started, since the child may submit as soon as it runs.
    Fake_usb_device &plug() {
        return _bed->plug(first_device.description, first_device.node, first_device.reply);
    }

    /* Runs `commands` after opening the file; the outcome of the run. */
    static Child_process::Outcome run(std::string const &commands) {
        // The open comes first in the script, so the output of a run starts with "OPEN_OK h1" and
        // `commands` can refer to the file as h1. Tests that need no open file build their
        // Child_process themselves.
        Child_process host(ORBELN_VFS_HOST,
                           linux_backend_args({"-e", "open /libusb; " + commands}));
        return host.finish(60s);
    }
};

TEST_F(Usb_commands_test, every_transfer_completes_with_its_status_and_bytes) {
    struct Case {
        char const *name;
        std::function<void(Fake_usb_device &)> program;
        std::string commands;
        std::vector<std::string> out; /* after OPEN_OK h1 */
        std::vector<Seen> seen;
        int status = 0; /* 1: a transfer did not complete, or the library refused a command */
    };
    Bytes const report{0x01, 0x00, 0x04, 0x00};
    Case const cases[]{
        {"control IN with a setup packet of its own",
         nullptr,
         "usb-control 0x80 6 0x0100 0 18; usb-drain",
         {"submitted t1", "t1 complete status=COMPLETED length=18 data=" + hex(first_device.reply),
          "drained"},
         {{USBDEVFS_URB_TYPE_CONTROL, 0, {0x80, 6, 0x00, 0x01, 0, 0, 18, 0}}}},
        {"control IN reads no more than LENGTH",
         nullptr,
         "usb-control 0x80 6 0x0100 0 8; usb-drain",
         {"submitted t1", "t1 complete status=COMPLETED length=8 data=1201000200000040", "drained"},
         {{USBDEVFS_URB_TYPE_CONTROL, 0, {0x80, 6, 0x00, 0x01, 0, 0, 8, 0}}}},
        {"control OUT sends its DATA",
         nullptr,
         "usb-control 0x21 0x09 0x0200 0 hex:a1B2; usb-drain",
         {"submitted t1", "t1 complete status=COMPLETED length=2 data=", "drained"},
         {{USBDEVFS_URB_TYPE_CONTROL, 0, {0x21, 9, 0x00, 0x02, 0, 0, 2, 0, 0xa1, 0xb2}}}},
        {"control OUT without data",
         nullptr,
         "usb-control 0x00 9 1 0 -; usb-drain",
         {"submitted t1", "t1 complete status=COMPLETED length=0 data=", "drained"},
         {{USBDEVFS_URB_TYPE_CONTROL, 0, {0, 9, 1, 0, 0, 0, 0, 0}}}},
        {"a stalled control request",
         [](Fake_usb_device &d) {
             d.answer(0, {-EPIPE, {}});
         },
         "usb-control 0xc0 1 0 0 4; usb-drain",
         {"submitted t1", "t1 complete status=STALL length=0 data=", "drained"},
         {{USBDEVFS_URB_TYPE_CONTROL, 0, {0xc0, 1, 0, 0, 0, 0, 4, 0}}},
         1},
        {"interrupt IN gives the device's report",
         [&](Fake_usb_device &d) {
             d.answer(0x81, {0, report});
         },
         "usb-interrupt 0x81 8; usb-drain",
         {"submitted t1", "t1 complete status=COMPLETED length=4 data=01000400", "drained"},
         {{USBDEVFS_URB_TYPE_INTERRUPT, 0x81, {}}}},
        {"interrupt OUT",
         nullptr,
         "usb-interrupt 2 hex:cafe; usb-drain",
         {"submitted t1", "t1 complete status=COMPLETED length=2 data=", "drained"},
         {{USBDEVFS_URB_TYPE_INTERRUPT, 0x02, {0xca, 0xfe}}}},
        {"bulk IN and OUT, numbered in submission order",
         [](Fake_usb_device &d) {
             d.answer(0x82, {0, {0xde, 0xad}});
         },
         "usb-bulk 0x03 hex:0102; usb-bulk 0x82 64; usb-drain",
         {"submitted t1", "submitted t2", "t1 complete status=COMPLETED length=2 data=",
          "t2 complete status=COMPLETED length=2 data=dead", "drained"},
         {{USBDEVFS_URB_TYPE_BULK, 0x03, {1, 2}}, {USBDEVFS_URB_TYPE_BULK, 0x82, {}}}},
        {"a stalled bulk endpoint",
         [](Fake_usb_device &d) {
             d.answer(0x82, {-EPIPE, {}});
         },
         "usb-bulk 0x82 64; usb-drain",
         {"submitted t1", "t1 complete status=STALL length=0 data=", "drained"},
         {{USBDEVFS_URB_TYPE_BULK, 0x82, {}}},
         1},
        {"more data than asked for",
         [](Fake_usb_device &d) {
             d.answer(0x81, {-EOVERFLOW, {}});
         },
         "usb-interrupt 0x81 2; usb-drain",
         {"submitted t1", "t1 complete status=OVERFLOW length=0 data=", "drained"},
         {{USBDEVFS_URB_TYPE_INTERRUPT, 0x81, {}}},
         1},
        {"a protocol error",
         [](Fake_usb_device &d) {
             d.answer(0x82, {-EPROTO, {}});
         },
         "usb-bulk 0x82 8; usb-drain",
         {"submitted t1", "t1 complete status=ERROR length=0 data=", "drained"},
         {{USBDEVFS_URB_TYPE_BULK, 0x82, {}}},
         1},
        {"cancelling a held transfer",
         nullptr,
         "usb-interrupt 0x81 8; usb-cancel t1; usb-drain",
         {"submitted t1", "cancelling t1",
          "t1 complete status=CANCELLED length=0 data=", "drained"},
         {{USBDEVFS_URB_TYPE_INTERRUPT, 0x81, {}}}},
        {"cancelling a transfer that has completed says so, and fails nothing",
         nullptr,
         "usb-control; usb-drain; usb-cancel t1",
         {"submitted t1", "t1 complete status=COMPLETED length=18 data=" + hex(first_device.reply),
          "drained", "t1 already complete"},
         {{USBDEVFS_URB_TYPE_CONTROL, 0, {0x80, 6, 0x00, 0x01, 0, 0, 18, 0}}}},
        {"a second cancel of an outstanding transfer says it was asked",
         nullptr,
         "usb-interrupt 0x81 8; usb-cancel t1; usb-cancel t1; usb-drain",
         {"submitted t1", "cancelling t1", "t1 cancel already asked",
          "t1 complete status=CANCELLED length=0 data=", "drained"},
         {{USBDEVFS_URB_TYPE_INTERRUPT, 0x81, {}}}},
        {"completions in completion order; the drain ends at its timeout, a failure",
         nullptr,
         "usb-interrupt 0x81 8; usb-control; usb-drain 300; usb-cancel t1; usb-drain",
         {"submitted t1", "submitted t2",
          "t2 complete status=COMPLETED length=18 data=" + hex(first_device.reply),
          "timeout, 1 outstanding: t1", "cancelling t1",
          "t1 complete status=CANCELLED length=0 data=", "drained"},
         {{USBDEVFS_URB_TYPE_INTERRUPT, 0x81, {}},
          {USBDEVFS_URB_TYPE_CONTROL, 0, {0x80, 6, 0x00, 0x01, 0, 0, 18, 0}}},
         1},
        {"handle-events prints what it completed",
         nullptr,
         "usb-control; wait h1 2000; handle-events; usb-drain",
         {"submitted t1", "READY",
          "t1 complete status=COMPLETED length=18 data=" + hex(first_device.reply), "handled",
          "drained"},
         {{USBDEVFS_URB_TYPE_CONTROL, 0, {0x80, 6, 0x00, 0x01, 0, 0, 18, 0}}}},
        {"a drain with nothing outstanding", nullptr, "usb-drain 0", {"drained"}, {}},
        {"an interrupt transfer with a timeout of its own ends TIMED_OUT",
         [](Fake_usb_device &d) { d.hold_transfers(true); },
         "usb-interrupt 0x81 8 timeout=100; usb-drain",
         {"submitted t1", "t1 complete status=TIMED_OUT length=0 data=", "drained"},
         {{USBDEVFS_URB_TYPE_INTERRUPT, 0x81, {}}},
         1},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.name);
        Fake_usb_device &device = plug();
        if (c.program)
            c.program(device);
        /* Transfers name endpoints of a claimed interface. */
        Child_process::Outcome const end = run("usb-claim 0; " + c.commands);
        EXPECT_TRUE(end.exited);
        EXPECT_EQ(end.status, c.status) << end.err;
        std::vector<std::string> seen = lines_of(end.out);
        for (std::string &line : seen)
            if (line.rfind("ready after ", 0) == 0)
                line = "READY";
        std::vector<std::string> expected{"OPEN_OK h1", "claimed 0"};
        expected.insert(expected.end(), c.out.begin(), c.out.end());
        EXPECT_EQ(seen, expected) << end.out;
        EXPECT_EQ(device.seen(), c.seen);
        _bed->clear();
    }
}

TEST_F(Usb_commands_test, a_control_request_the_device_leaves_unanswered_times_out) {
    // No claim is needed here, as the request goes to endpoint 0. The device holds it, so only the
    // timeout of the control transfer itself can end it; the drain then finds nothing outstanding
    // and prints "drained", while the exit status is 1.
    plug().hold_transfers(true);
    Child_process::Outcome const end = run("usb-control; usb-drain");
    EXPECT_EQ(end.status, 1) << end.err;
    std::vector<std::string> const expected{
        "OPEN_OK h1", "submitted t1", "t1 complete status=TIMED_OUT length=0 data=", "drained"};
    EXPECT_EQ(lines_of(end.out), expected);
}

TEST_F(Usb_commands_test, unplugging_during_a_transfer_ends_it_with_no_device) {
    Fake_usb_device &device = plug();
    Child_process host(ORBELN_VFS_HOST,
                       linux_backend_args({"-e", "open /libusb; usb-claim 0; usb-interrupt 0x81 8; "
                                                 "usb-drain 30000; usb-control"}));
    // Unplugging must happen while the transfer is in flight, so the test polls until the device
    // has seen it, for at most 3000 times 10 ms, or 30 s. The child meanwhile waits in its drain,
    // which is given the same 30 s.
    for (int i = 0; i < 3000 && device.submitted() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(device.submitted(), 1u);
    device.unplug();
    _bed->unplug(first_device.description);
    Child_process::Outcome const end = host.finish(60s);
    EXPECT_EQ(end.status, 1) << end.err;
    // The pending transfer completes with NO_DEVICE, which lets the drain end early instead of
    // running to its timeout. The control request after it is refused at submission and so gets no
    // transfer number.
    std::vector<std::string> const expected{
        "OPEN_OK h1",   "claimed 0",
        "submitted t1", "t1 complete status=NO_DEVICE length=0 data=",
        "drained",      "usb-control: not submitted LIBUSB_ERROR_NO_DEVICE"};
    EXPECT_EQ(lines_of(end.out), expected);
}

TEST_F(Usb_commands_test, claiming_detaches_the_kernel_driver_and_releasing_gives_it_back) {
    struct Case {
        char const *name;
        std::string commands;
        std::vector<std::string> out;
        std::set<unsigned> claimed_at_end;
        int status = 0;
    };
    Case const cases[]{
        {"claim, then release", "usb-claim 0; usb-release 0", {"claimed 0", "released 0"}, {}},
        /* At its end vfs-host releases what is claimed: the driver is given back then. */
        {"claim, then end the run", "usb-claim 0; close h1", {"claimed 0", "closed h1"}, {}},
        /* Checked against the descriptors, as an endpoint is: the library is not asked. */
        {"an interface the device lacks", "usb-claim 1; usb-release 0", {}, {}, 2},
        {"an interface not claimed",
         "usb-release 0",
         {"usb-release 0: LIBUSB_ERROR_NOT_FOUND"},
         {},
         1},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.name);
        Fake_usb_device &device = plug();
        device.bind_driver(true);
        Child_process::Outcome const end = run(c.commands);
        EXPECT_EQ(end.status, c.status) << end.err;
        std::vector<std::string> expected{"OPEN_OK h1"};
        expected.insert(expected.end(), c.out.begin(), c.out.end());
        EXPECT_EQ(lines_of(end.out), expected);
        EXPECT_EQ(device.claimed(), c.claimed_at_end);
        EXPECT_TRUE(device.driver_bound());
        _bed->clear();
    }
}

TEST_F(Usb_commands_test, a_drain_needs_an_open_file_to_wait_on) {
    plug();
    Child_process host(ORBELN_VFS_HOST,
                       linux_backend_args({"-e", "open /libusb; usb-claim 0; usb-interrupt 0x81 8; "
                                                 "close h1; usb-drain; mounts"}));
    Child_process::Outcome const end = host.finish(60s);
    // Refusing the drain stops the script, which is why the output below has no line from
    // `mounts`. The transfer still outstanding is cancelled and its completion printed before the
    // process leaves.
    EXPECT_EQ(end.status, 2);
    EXPECT_EQ(end.out, "OPEN_OK h1\nclaimed 0\nsubmitted t1\nclosed h1\n"
                       "leaving: cancelling 1 outstanding: t1\n"
                       "t1 complete status=CANCELLED length=0 data=\n");
    EXPECT_NE(end.err.find("no file is open to wait on (open the libusb file first)"),
              std::string::npos)
        << end.err;
}

TEST_F(Usb_commands_test, without_a_device_nothing_is_submitted) {
    Child_process host(ORBELN_VFS_HOST,
                       linux_backend_args({"-e", "usb-control; usb-interrupt 0x81 8; usb-claim 0; "
                                                 "usb-release 0; usb-devices; usb-drain"}));
    Child_process::Outcome const end = host.finish(60s);
    EXPECT_EQ(end.status, 1) << end.err;
    // With no device, each command reports its own error and the script goes on to the next. The
    // drain succeeds although no file is open, because nothing is outstanding and it has nothing
    // to wait for.
    std::vector<std::string> const expected{"usb-control: not submitted LIBUSB_ERROR_NO_DEVICE",
                                            "usb-interrupt 0x81: not submitted "
                                            "LIBUSB_ERROR_NO_DEVICE",
                                            "usb-claim 0: LIBUSB_ERROR_NO_DEVICE",
                                            "usb-release 0: LIBUSB_ERROR_NO_DEVICE",
                                            "no USB devices",
                                            "drained"};
    EXPECT_EQ(lines_of(end.out), expected);
}

TEST_F(Usb_commands_test, stop_on_error_ends_the_run_at_the_first_failed_usb_command) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string err; /* found in standard error */
    };
    Case const cases[]{
        {{"-e", "usb-claim 0; usb-control; mounts"},
         "usb-claim 0: LIBUSB_ERROR_NO_DEVICE\nusb-control: not submitted LIBUSB_ERROR_NO_DEVICE\n"
         "fs0 libusb\n",
         ""},
        {{"--stop-on-error", "-e", "mounts; usb-claim 0; usb-control; mounts"},
         "fs0 libusb\nusb-claim 0: LIBUSB_ERROR_NO_DEVICE\n",
         "vfs-host: -e:1:9: usb-claim 0: LIBUSB_ERROR_NO_DEVICE; the run stops there\n"},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.args[0]);
        Child_process host(ORBELN_VFS_HOST, linux_backend_args(c.args));
        Child_process::Outcome const end = host.finish(60s);
        EXPECT_TRUE(end.exited);
        EXPECT_EQ(end.status, 1) << end.err;
        EXPECT_EQ(end.out, c.out);
        EXPECT_NE(end.err.find(c.err), std::string::npos) << end.err;
    }
}

/*
 * A drain that times out with transfers outstanding fails the run, and
 * --stop-on-error stops there, naming the command and what failed; a transfer
 * cancelled because the run leaves was cancelled by no user: it fails the run too.
 */
TEST_F(Usb_commands_test, a_drain_that_times_out_and_a_cancel_at_leaving_fail_the_run) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> out; /* after OPEN_OK h1, claimed 0, submitted t1 */
        std::string err;              /* found in standard error */
    };
    std::vector<std::string> const leaving{"leaving: cancelling 1 outstanding: t1",
                                           "t1 complete status=CANCELLED length=0 data="};
    Case const cases[]{
        {{"--stop-on-error", "-e",
          "open /libusb; usb-claim 0; usb-interrupt 0x81 8; usb-drain 300; ls /"},
         {"timeout, 1 outstanding: t1", leaving[0], leaving[1]},
         "vfs-host: -e:1:50: usb-drain 300: timeout, 1 outstanding: t1; the run stops there\n"},
        {{"-e", "open /libusb; usb-claim 0; usb-interrupt 0x81 8\nusb-drain 300\nls /"},
         {"timeout, 1 outstanding: t1", "DATA_FILE r-- libusb", leaving[0], leaving[1]},
         ""},
        {{"-e", "open /libusb; usb-claim 0; usb-interrupt 0x81 8"}, leaving, ""},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.args.back());
        plug();
        Child_process host(ORBELN_VFS_HOST, linux_backend_args(c.args));
        Child_process::Outcome const end = host.finish(60s);
        EXPECT_TRUE(end.exited);
        EXPECT_EQ(end.status, 1) << end.err;
        std::vector<std::string> expected{"OPEN_OK h1", "claimed 0", "submitted t1"};
        expected.insert(expected.end(), c.out.begin(), c.out.end());
        EXPECT_EQ(lines_of(end.out), expected);
        EXPECT_NE(end.err.find(c.err), std::string::npos) << end.err;
        _bed->clear();
    }
}

TEST_F(Usb_commands_test, a_transfer_on_an_endpoint_the_claimed_setting_lacks_is_refused) {
    // The message lists the endpoints of the claimed interface's active setting, in this order. It
    // has to change together with the first device's descriptors.
    std::string const there =
        "; the endpoints there are: 0x81 interrupt IN (interface 0 setting 0), "
        "0x02 interrupt OUT (interface 0 setting 0), 0x82 bulk IN (interface "
        "0 setting 0), 0x03 bulk OUT (interface 0 setting 0)";
    struct Case {
        char const *commands;
        std::string message;
    };
    // Three different reasons: 0x83 is in no claimed setting, 0x81 exists but is of interrupt
    // type, and without a claim even 0x81 is unknown, so the list of endpoints is "none".
    Case const cases[]{
        {"usb-claim 0; usb-interrupt 0x83 8",
         "usb-interrupt 0x83: no claimed interface's active setting has endpoint 0x83" + there},
        {"usb-claim 0; usb-bulk 0x81 8",
         "usb-bulk 0x81: endpoint 0x81 is interrupt, not bulk" + there},
        {"usb-interrupt 0x81 8",
         "usb-interrupt 0x81: no claimed interface's active setting has endpoint 0x81; the "
         "endpoints there are: none (usb-claim an interface first)"},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.commands);
        Fake_usb_device &device = plug();
        Child_process::Outcome const end = run(c.commands);
        // The endpoint check comes before submission: the command is refused with status 2, no
        // "submitted" line appears and the device sees no transfer.
        EXPECT_EQ(end.status, 2) << end.err;
        EXPECT_NE(end.err.find(c.message), std::string::npos) << end.err;
        EXPECT_EQ(end.out.find("submitted"), std::string::npos) << end.out;
        EXPECT_EQ(device.submitted(), 0u);
        _bed->clear();
    }
}

TEST_F(Usb_commands_test, strings_are_decoded_and_one_the_device_does_not_answer_is_named) {
    Fake_usb_device &device = plug();
    /*
     * The product string comes first, for the title line: the language table, then string 2
     * "Fäke€" in UTF-16; string 1, the manufacturer, is refused with a STALL.
     */
    device.answer(0, {0, {4, 3, 0x09, 0x04}});
    // The answers queued for endpoint 0 are used up in order, so their sequence must match the
    // order of the requests. The first byte is the descriptor's length, here 2 + 5 * 2 = 12, and 3
    // is the string type. The pair 0xe4 0 is U+00E4, printed in UTF-8 as c3 a4, and 0xac 0x20 is
    // U+20AC, printed as e2 82 ac.
    device.answer(0, {0, {12, 3, 'F', 0, 0xe4, 0, 'k', 0, 'e', 0, 0xac, 0x20}});
    // The language table is queued again because it is asked for once more before the manufacturer
    // string. The product string is queued only once, though both the title and the iProduct line
    // show it.
    device.answer(0, {0, {4, 3, 0x09, 0x04}});
    device.answer(0, {-EPIPE, {}});
    Child_process::Outcome const end = run("usb-describe");
    // A string that cannot be read is noted in its own line and does not fail usb-describe. For
    // usb-string, below, the string is the whole result, so the same kind of failure gives status
    // 1.
    EXPECT_EQ(end.status, 0) << end.err;
    for (char const *line : {"Bus 001 Device 002: ID 1234:5678 F\xc3\xa4ke\xe2\x82\xac\n",
                             "  iManufacturer           1 (unreadable: LIBUSB_ERROR_PIPE)\n",
                             "  iProduct                2 F\xc3\xa4ke\xe2\x82\xac\n",
                             "        bEndpointAddress     0x03  EP 3 OUT\n"})
        EXPECT_NE(end.out.find(line), std::string::npos) << line << " in " << end.out;
    _bed->clear();

    /* A device that never answers: the string request ends at the control timeout. */
    plug().hold_transfers(true);
    Child_process::Outcome const held = run("usb-string 1");
    EXPECT_EQ(held.status, 1) << held.err;
    EXPECT_EQ(held.out, "OPEN_OK h1\nusb-string 1: LIBUSB_ERROR_TIMEOUT\n");
}

/*
 * Where the device does not answer a string request, the kernel's copy from
 * its enumeration (sysfs) answers, said to be that copy; usb-devices names
 * the manufacturer and the product from there without asking the device.
 */
TEST_F(Usb_commands_test, a_string_the_device_does_not_answer_is_the_kernels_copy) {
    Fake_usb_device &device =
        _bed->plug(named_device.description, named_device.node, named_device.reply);
    device.answer(0, {-EPIPE, {}}); /* the language table usb-string 2 asks for first */
    Child_process::Outcome const end = run("usb-devices; usb-string 2");
    EXPECT_EQ(end.status, 0) << end.err;
    std::vector<std::string> const expected{
        "OPEN_OK h1", "Bus 001 Device 002: ID 1234:5678 Acme Fake Pad",
        "string 2: \"Fake Pad\" (the kernel's copy, read at enumeration; the device: "
        "LIBUSB_ERROR_PIPE)"};
    EXPECT_EQ(lines_of(end.out), expected);
    EXPECT_EQ(device.seen().size(), 1u) << "usb-devices asks the device nothing";
}

/*
 * short-not-ok makes an IN transfer that reads less than its LENGTH end as an
 * error (the library's check); zero-packet reaches the URB as its flag. A
 * submission the device node refuses with EIO, as an ioctl recording refuses
 * a URB whose flags differ, names that likely cause under umockdev.
 */
TEST_F(Usb_commands_test, transfer_flags_take_effect_and_a_refusal_under_umockdev_is_named) {
    Fake_usb_device &device = plug();
    device.answer(0x82, {0, {1, 2}});
    device.answer(0x82, {0, {1, 2}});
    Child_process::Outcome const end =
        run("usb-claim 0; usb-bulk 0x82 8; usb-bulk 0x82 8 short-not-ok; "
            "usb-bulk 0x03 hex:01 zero-packet timeout=500; usb-drain");
    EXPECT_EQ(end.status, 1) << end.err;
    std::vector<std::string> const expected{"OPEN_OK h1",
                                            "claimed 0",
                                            "submitted t1",
                                            "submitted t2",
                                            "submitted t3",
                                            "t1 complete status=COMPLETED length=2 data=0102",
                                            "t2 complete status=ERROR length=2 data=0102",
                                            "t3 complete status=COMPLETED length=1 data=",
                                            "drained"};
    EXPECT_EQ(lines_of(end.out), expected);
    std::vector<Seen> const seen{{USBDEVFS_URB_TYPE_BULK, 0x82, {}, 0},
                                 {USBDEVFS_URB_TYPE_BULK, 0x82, {}, 0},
                                 {USBDEVFS_URB_TYPE_BULK, 0x03, {1}, USBDEVFS_URB_ZERO_PACKET}};
    EXPECT_EQ(device.seen(), seen);
    _bed->clear();

    plug().refuse_next_submission(EIO);
    Child_process::Outcome const refused = run("usb-claim 0; usb-bulk 0x82 8");
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_EQ(lines_of(refused.out).back(),
              "usb-bulk 0x82: not submitted LIBUSB_ERROR_IO (under umockdev: an ioctl recording "
              "refuses a transfer whose flags differ from the recorded one's, e.g. "
              "SHORT_NOT_OK, which the words short-not-ok and zero-packet set; a device "
              "without a recording refuses every transfer)");
}

TEST_F(Usb_commands_test, usb_devices_lists_every_device_with_its_product_string) {
    Fake_usb_device &first = plug();
    /* The language table, then the product string "Fake". */
    first.answer(0, {0, {4, 3, 0x09, 0x04}});
    // The length byte is 2 + 4 * 2 = 10 for the four UTF-16 units of "Fake".
    first.answer(0, {0, {10, 3, 'F', 0, 'a', 0, 'k', 0, 'e', 0}});
    _bed->plug(other_device.description, other_device.node, other_device.reply);
    // The script does not open the file: listing the devices and reading their strings works
    // without it.
    Child_process host(ORBELN_VFS_HOST, linux_backend_args({"-e", "usb-devices"}));
    Child_process::Outcome const end = host.finish(60s);
    EXPECT_EQ(end.status, 0) << end.err;
    /* The other device answers its string request with its device descriptor: no string. */
    std::vector<std::string> const expected{"Bus 001 Device 002: ID 1234:5678 Fake",
                                            "Bus 001 Device 004: ID 4321:8765"};
    EXPECT_EQ(lines_of(end.out), expected);
}

/* Needs no device: the command is refused before anything reaches the backend. */
TEST_F(Usb_commands_test, a_malformed_command_is_a_usage_error_and_the_run_stops_there) {
    struct Case {
        char const *command;
        char const *message;
    };
    Case const cases[]{
        {"usb-control 0x80 6 0 0",
         "usage: usb-control [timeout=MS] [FLAG] | REQTYPE REQUEST VALUE INDEX LENGTH|DATA "
         "[timeout=MS] [FLAG]"},
        {"usb-control 0x100 6 0 0 1", "REQTYPE is at most 255"},
        {"usb-control 0x80 6 0x10000 0 1", "VALUE is at most 65535"},
        {"usb-control 0x80 6 0 0 65536", "LENGTH is at most 65535"},
        {"usb-control 0x00 6 0 0 abc", "REQTYPE 0x00 is OUT: it sends DATA"},
        {"usb-control 0x00 6 0 0 hex:zz", "not 'hex:zz'"},
        {"usb-interrupt 0x81 ab", "LENGTH"},
        {"usb-interrupt 0x80 8", "EP is an endpoint address"},
        {"usb-bulk 0x12 hex:00", "EP is an endpoint address"},
        {"usb-bulk 0x81", "usage: usb-bulk EP LENGTH|DATA [timeout=MS] [FLAG]"},
        {"usb-claim", "usage: usb-claim IFACE"},
        {"usb-release 256", "IFACE is at most 255"},
        {"usb-cancel 1", "'1' is no transfer (t1, t2, ...)"},
        {"usb-cancel t1", "no transfer t1 (none was submitted)"},
        {"usb-drain soon", "TIMEOUT_MS"},
        {"usb-devices all", "usage: usb-devices"},
        {"usb-bulk 0x03 hex:01 short-not-ok", "EP 0x03 is OUT: short-not-ok is a flag of IN"},
        {"usb-interrupt 0x81 8 zero-packet", "EP 0x81 is IN: zero-packet is a flag of OUT"},
        {"usb-bulk 0x81 8 zero-packet short-not-ok", "usage: usb-bulk EP LENGTH|DATA"},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.command);
        Child_process host(ORBELN_VFS_HOST,
                           linux_backend_args({"-e", std::string(c.command) + "; mounts"}));
        Child_process::Outcome const end = host.finish(60s);
        EXPECT_TRUE(end.exited);
        EXPECT_EQ(end.status, 2);
        EXPECT_EQ(end.out, "");
        EXPECT_NE(end.err.find(c.message), std::string::npos) << end.err;
    }
}

} // namespace
