#include <csignal>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "check/check_process.h"
#include "check/tally_channel.h"
#include "plugins/shared_library.h"

namespace {

/* All the bytes a writer put into a pipe, once its end is closed. */
std::string drained(int fd) {
    std::string bytes;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, static_cast<std::size_t>(n));
    return bytes;
}

Check_failure const failure{"stat \"/x\" answers 9", {{"--fail-alloc", "2:ram"}, {"stat /x", ""}}};
Check_failure const running{"the calls on \"/x\"", {{}, {"stat /x", "open /x"}}};

/* What a check's child says, read in pieces of any size: counts, failures, the case running. */
TEST(Tally_channel, replays_what_the_writer_said_in_any_pieces) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        Tally_writer writer(fds[1]);
        Check_tally tally(writer.observer());
        tally.tried(2);
        tally.running(running.what, running.reproduction);
        tally.failed(failure.what, failure.reproduction);
        writer.done("3 allocations");
    }
    close(fds[1]);
    std::string const bytes = drained(fds[0]);
    close(fds[0]);
    for (std::size_t piece : {std::size_t(1), std::size_t(7), bytes.size()}) {
        SCOPED_TRACE(piece);
        Tally_reader reader;
        for (std::size_t at = 0; at < bytes.size(); at += piece)
            ASSERT_TRUE(reader.take(bytes.data() + at, std::min(piece, bytes.size() - at)));
        EXPECT_EQ(reader.tally().cases(), 2u);
        ASSERT_EQ(reader.tally().failures().size(), 1u);
        EXPECT_EQ(reader.tally().failures()[0].what, failure.what);
        EXPECT_EQ(reader.tally().failures()[0].reproduction.options, failure.reproduction.options);
        EXPECT_EQ(reader.tally().failures()[0].reproduction.lines, failure.reproduction.lines);
        ASSERT_TRUE(reader.running());
        EXPECT_EQ(reader.running()->what, running.what);
        EXPECT_EQ(reader.running()->reproduction.lines, running.reproduction.lines);
        EXPECT_EQ(reader.steps(), 1u);
        EXPECT_TRUE(reader.done());
        EXPECT_EQ(reader.tally().note, "3 allocations");
    }
}

/* Bytes that are no record the writer makes: an unknown kind, a length too large, short fields. */
TEST(Tally_channel, refuses_a_garbled_stream) {
    std::string const too_long("r\xff\xff\xff\xff", 5);
    std::string const short_fields("t\x02\x00\x00\x00\x01\x00", 7);
    for (std::string const &bytes : {std::string("x\0\0\0\0", 5), too_long, short_fields}) {
        Tally_reader reader;
        EXPECT_FALSE(reader.take(bytes.data(), bytes.size()));
        EXPECT_FALSE(reader.done());
    }
}

Check_limits const limits{std::chrono::seconds(1), 1 << 20};

/* A check whose child ends otherwise than by returning: one failure more, of the case running. */
TEST(Check_process, an_end_of_the_child_is_a_failure_of_its_case) {
    struct Case {
        char const *what;
        void (*turn)();
        std::string cause;
    };
    Case const cases[]{
        {"_exit", [] { _exit(3); }, "the process ended with exit status 3"},
        {"signal", [] { raise(SIGTERM); }, "the process was killed by SIGTERM (Terminated)"},
        {"hang",
         [] {
             for (;;)
                 pause();
         },
         "no answer within 1 s (the time limit)"},
        {"stop", [] { raise(SIGSTOP); }, "no answer within 1 s (the time limit)"},
        {"fork", [] { static_cast<void>(fork()); },
         "the plug-in started a process (fork, vfork or clone)"},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.what);
        Check_tally const tally = run_in_child(
            [&](Check_tally &t) {
                t.tried();
                t.running("the case", {{}, {"stat /x"}});
                c.turn();
            },
            limits);
        EXPECT_EQ(tally.cases(), 1u);
        ASSERT_EQ(tally.failures().size(), 1u);
        EXPECT_EQ(tally.failures()[0].what.rfind("the case: " + c.cause, 0), 0u)
            << tally.failures()[0].what;
        EXPECT_EQ(tally.failures()[0].reproduction.lines, std::vector<std::string>{"stat /x"});
    }
}

/* A check that returns: its tally as it was, and a thread of its own is allowed. */
TEST(Check_process, a_check_that_returns_gives_its_tally) {
    Check_tally const tally = run_in_child(
        [](Check_tally &t) {
            std::thread([] {}).join();
            t.tried(3);
            t.failed("a failure", {{}, {"ls /"}});
            t.note = "a note";
        },
        limits);
    EXPECT_EQ(tally.cases(), 3u);
    ASSERT_EQ(tally.failures().size(), 1u);
    EXPECT_EQ(tally.failures()[0].what, "a failure");
    EXPECT_EQ(tally.note, "a note");
}

TEST(Check_process, a_load_error_passes_to_the_caller) {
    EXPECT_THROW(run_in_child([](Check_tally &) { throw Load_error("no such plug-in"); }, limits),
                 Load_error);
}

} // namespace
