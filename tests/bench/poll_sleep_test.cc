#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>

#include "poll_sleep.h"

namespace {

namespace fs = std::filesystem;

/* A thread's /proc folder and its FUSE connection's folder, written by the test. */
class Fake_thread : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "poll-sleep.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        _root = pattern;
        fs::create_directories(_root / "task");
        fs::create_directories(_root / "connection");
    }
    void TearDown() override { fs::remove_all(_root); }

    void write(fs::path const &relative, std::string const &text) {
        std::ofstream(_root / relative) << text << '\n';
    }
    /* The thread's state and system call as the kernel writes them. */
    void thread(char state, std::string const &call, std::string const &channel) {
        write("task/stat", std::string("4242 (client (poll)) ") + state + " 1 4242 4242 0 -1");
        write("task/syscall", call);
        write("task/wchan", channel);
    }

    Poll_sleep_probe probe(bool with_connection) const {
        return {(_root / "task").string(), with_connection ? (_root / "connection").string() : ""};
    }

    fs::path _root;
};

std::string const in_poll = std::to_string(SYS_ppoll) + " 0x3 0x1 0x2710 0x0 0x0 0x0";

TEST_F(Fake_thread, the_request_count_decides_on_every_kernel) {
    struct Case {
        char state;
        std::string call;
        std::string channel;
        std::string waiting;
        bool sleeps;
    };
    Case const cases[] = {
        {'S', in_poll, "do_sys_poll", "0", true},
        {'S', in_poll, "poll_schedule_timeout.constprop.0", "0", true},
        {'S', in_poll, "0", "0", true},
        /* The poll request is still with the server. */
        {'S', in_poll, "request_wait_answer", "1", false},
        {'S', in_poll, "do_sys_poll", "1", false},
        /* Not asleep yet, or asleep in something else. */
        {'R', in_poll, "0", "0", false},
        {'S', "running", "0", "0", false},
        {'S', "0 0x3 0x7ffd 0x8 0x0 0x0 0x0", "do_sys_poll", "0", false},
    };
    for (Case const &c : cases) {
        thread(c.state, c.call, c.channel);
        write("connection/waiting", c.waiting);
        EXPECT_EQ(probe(true).sleeps_in_poll_wait(), c.sleeps)
            << c.state << " '" << c.call << "' " << c.channel << " waiting " << c.waiting;
    }
}

TEST_F(Fake_thread, without_a_request_count_the_wait_channel_decides) {
    struct Case {
        std::string channel;
        bool sleeps;
    };
    Case const cases[] = {
        {"poll_schedule_timeout", true}, {"poll_schedule_timeout.constprop.0", true},
        {"do_sys_poll", true},           {"request_wait_answer", false},
        {"fuse_simple_request", false},  {"0", false},
    };
    for (Case const &c : cases) {
        thread('S', in_poll, c.channel);
        EXPECT_EQ(probe(false).sleeps_in_poll_wait(), c.sleeps) << c.channel;
    }
    /* A connection folder the kernel does not fill counts as none. */
    thread('S', in_poll, "do_sys_poll");
    EXPECT_TRUE(probe(true).sleeps_in_poll_wait());
}

TEST_F(Fake_thread, the_wait_gives_up_at_its_limit_and_says_what_it_read) {
    thread('S', in_poll, "request_wait_answer");
    write("connection/waiting", "1");
    Poll_sleep_probe const p = probe(true);
    EXPECT_FALSE(p.wait(std::chrono::milliseconds(20), [] { return true; }));
    EXPECT_EQ(p.what_it_reads(), "state 'S', system call '" + std::to_string(SYS_ppoll) +
                                     "', wait channel 'request_wait_answer', FUSE requests in "
                                     "flight '1'");

    write("connection/waiting", "0");
    EXPECT_TRUE(p.wait(std::chrono::seconds(60), [] { return true; }));
    EXPECT_FALSE(p.wait(std::chrono::milliseconds(20), [] { return false; }));
}

TEST(Poll_sleep_probe, names_a_connection_by_the_kernels_device_number) {
    EXPECT_EQ(Poll_sleep_probe::connection_folder("/c", makedev(0, 44)), "/c/44");
    EXPECT_EQ(Poll_sleep_probe::connection_folder("/c", makedev(1, 2)), "/c/1048578");
}

} // namespace
