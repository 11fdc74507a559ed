#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <child_process.h>
#include <emulated_devices.h>
#include <usb_testbed.h>
#include <vfs_host_run.h>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;

char const *const SHORT_ENDPOINTS =
    "malformed descriptor: an interface counts endpoints it does not hold";

/*
 * vfs-host against devices that send what they should not: descriptors cut
 * short and string descriptors whose bLength is below their header. Each
 * command ends in one line that names the fault, and vfs-host goes on.
 */
class Hostile_device_test : public Usb_testbed_test {
protected:
    static Child_process::Outcome run(std::string const &commands) {
        Child_process host(ORBELN_VFS_HOST,
                           linux_backend_args({"-q", "-e", "open /libusb; " + commands}));
        return host.finish(60s);
    }
};

TEST_F(Hostile_device_test, each_command_names_what_is_malformed_and_fails) {
    struct Case {
        char const *name;
        Emulated_device const &device;
        std::function<void(Fake_usb_device &)> program;
        std::string commands;
        std::string out; /* after OPEN_OK h1; empty: the description below */
        int status = 1;
    };
    auto strings = [](Bytes const &product) {
        /* The language table, then the product string, for each request of a string. */
        return [product](Fake_usb_device &d) {
            for (int i = 0; i < 2; ++i) {
                d.answer(0, {0, {4, 3, 0x09, 0x04}});
                d.answer(0, {0, product});
            }
        };
    };
    Case const cases[]{
        {"a string descriptor of bLength 0", first_device,
         [](Fake_usb_device &d) {
             d.answer(0, {0, {0, 3, 'A', 0}});
         },
         "usb-string 2 0x0409",
         "usb-string 2: malformed descriptor: a string descriptor whose bLength is below its "
         "header\n"},
        {"a string descriptor of bLength 1", first_device,
         [](Fake_usb_device &d) {
             d.answer(0, {0, {1, 3}});
         },
         "usb-string 2 0x0409",
         "usb-string 2: malformed descriptor: a string descriptor whose bLength is below its "
         "header\n"},
        {"a language table without a language", first_device,
         [](Fake_usb_device &d) {
             d.answer(0, {0, {2, 3, 0x09, 0x04}});
         },
         "usb-string 2",
         "usb-string 2: malformed descriptor: a language table without a language\n"},
        {"an endpoint descriptor of bLength 255 cut short", short_endpoint_device, nullptr,
         "usb-describe", std::string("usb-describe: ") + SHORT_ENDPOINTS + "\n"},
        {"a class-specific descriptor of bLength 255 cut short", short_class_descriptor_device,
         nullptr, "usb-describe", std::string("usb-describe: ") + SHORT_ENDPOINTS + "\n"},
        {"a claim and a transfer on a configuration cut short", short_endpoint_device, nullptr,
         "usb-claim 0; usb-interrupt 0x81 8",
         std::string("usb-claim 0: ") + SHORT_ENDPOINTS +
             "\nusb-interrupt 0x81: " + SHORT_ENDPOINTS + "\n"},
        {"the same, with a class-specific descriptor", short_class_descriptor_device, nullptr,
         "usb-claim 0; usb-bulk 0x82 8",
         std::string("usb-claim 0: ") + SHORT_ENDPOINTS + "\nusb-bulk 0x82: " + SHORT_ENDPOINTS +
             "\n"},
        {"the product string of bLength 1 in the description", first_device, strings({1, 3}),
         "usb-describe", "", 0},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.name);
        Fake_usb_device &device = _bed->plug(c.device.description, c.device.node, c.device.reply);
        if (c.program)
            c.program(device);
        Child_process::Outcome const end = run(c.commands);
        EXPECT_TRUE(end.exited) << "signal " << end.status << ": " << end.err;
        EXPECT_EQ(end.status, c.status) << end.err;
        if (c.out.empty()) {
            /* The description goes on past a string it cannot read, and says why. */
            std::string const why =
                "(unreadable: malformed descriptor: a string descriptor whose bLength is below "
                "its header)";
            EXPECT_NE(end.out.find("Bus 001 Device 002: ID 1234:5678 " + why + "\n"),
                      std::string::npos)
                << end.out;
            EXPECT_NE(end.out.find("  iProduct                2 " + why + "\n"), std::string::npos)
                << end.out;
            EXPECT_NE(end.out.find("        bEndpointAddress     0x03  EP 3 OUT\n"),
                      std::string::npos)
                << end.out;
        } else {
            EXPECT_EQ(end.out, "OPEN_OK h1\n" + c.out);
            EXPECT_EQ(end.err, "");
        }
        EXPECT_EQ(device.submitted(), device.seen().size());
        for (Fake_usb_device::Seen const &seen : device.seen())
            EXPECT_EQ(seen.endpoint, 0) << "a transfer reached endpoint " << int(seen.endpoint);
        _bed->clear();
    }
}

TEST_F(Hostile_device_test, a_completion_longer_than_its_buffer_is_cut_to_the_buffer) {
    struct Case {
        char const *name;
        unsigned char endpoint;
        int reported; /* the length the completion reports */
        std::string commands;
        std::string completion;
    };
    Case const cases[]{
        {"interrupt IN", 0x81, 4096, "usb-claim 0; usb-interrupt 0x81 4; usb-drain",
         "t1 complete status=COMPLETED length=4 data=01020304"},
        {"control IN", 0, 4096, "usb-control 0xc0 1 0 0 4; usb-drain",
         "t1 complete status=COMPLETED length=4 data=01020304"},
        {"a negative length", 0x82, -8, "usb-claim 0; usb-bulk 0x82 4; usb-drain",
         "t1 complete status=COMPLETED length=0 data="},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.name);
        Fake_usb_device &device =
            _bed->plug(first_device.description, first_device.node, first_device.reply);
        device.answer(c.endpoint, {0, {1, 2, 3, 4}, c.reported});
        Child_process::Outcome const end = run(c.commands);
        EXPECT_EQ(end.status, 0) << end.err;
        EXPECT_NE(end.out.find("submitted t1\n" + c.completion + "\ndrained\n"), std::string::npos)
            << end.out;
        _bed->clear();
    }
}

/*
 * A fresh folder to mount on. At its end a mount still there (one whose
 * server died is left dead) is detached, then the folder is removed.
 */
class Mount_point {
public:
    Mount_point() {
        std::string name = testing::TempDir() + "hostile-device-XXXXXX";
        if (!mkdtemp(name.data()))
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        _path = name;
    }
    ~Mount_point() {
        umount2(_path.c_str(), MNT_DETACH);
        rmdir(_path.c_str());
    }

    Mount_point(Mount_point const &) = delete;
    Mount_point &operator=(Mount_point const &) = delete;

    std::string const &path() const { return _path; }

private:
    std::string _path;
};

/* What a conversation with the control file reads back after writing `lines`. */
std::string converse(std::string const &control, std::string const &lines) {
    int const fd = open(control.c_str(), O_RDWR);
    if (fd < 0)
        return std::string("open: ") + std::strerror(errno);
    std::string text;
    if (write(fd, lines.data(), lines.size()) != ssize_t(lines.size()))
        text = std::string("write: ") + std::strerror(errno);
    char buffer[4096];
    for (ssize_t got; (got = read(fd, buffer, sizeof(buffer))) > 0;)
        text.append(buffer, std::size_t(got));
    close(fd);
    return text;
}

TEST_F(Hostile_device_test, through_the_control_file_the_mount_answers_and_goes_on_serving) {
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "cannot open /dev/fuse: " << std::strerror(errno);
    _bed->plug(short_endpoint_device.description, short_endpoint_device.node,
               short_endpoint_device.reply);
    Mount_point mount;
    Child_process host(ORBELN_VFS_HOST, linux_backend_args({"-q", "mount", mount.path()}));
    ASSERT_TRUE(host.await_stderr("vfs-host: serving 1 file system on " + mount.path(), 60s))
        << host.err();
    std::string const control = mount.path() + "/.control";
    EXPECT_EQ(converse(control, "open /libusb\nusb-describe\n"),
              std::string("OPEN_OK h1\nusb-describe: ") + SHORT_ENDPOINTS + "\n");
    EXPECT_EQ(converse(control, "usb-claim 0\nusb-interrupt 0x81 8\nclose h1\n"),
              std::string("usb-claim 0: ") + SHORT_ENDPOINTS +
                  "\nusb-interrupt 0x81: " + SHORT_ENDPOINTS + "\nclosed h1\n");
    struct stat s {};
    EXPECT_EQ(stat((mount.path() + "/libusb").c_str(), &s), 0) << std::strerror(errno);
    host.signal(SIGTERM);
    Child_process::Outcome const end = host.finish(60s);
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, 0) << end.err;
}

} // namespace
