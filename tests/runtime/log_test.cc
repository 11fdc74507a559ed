/*
 * Writes messages through the process-wide Orbeln::Log and checks where they end up: in a
 * Hosted::Log_capture while one lives, otherwise on standard error. A message is opened by
 * _acquire(), filled through output() and ended by _release(). Two helper classes swap the
 * standard error descriptor for a file or a socket and put it back when destroyed, so their scope
 * decides which writes they see. The later tests cover threads that share the log and faults armed
 * for a chosen _acquire().
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "allocation_count.h"
#include "fault_cases.h"
#include <sys/socket.h>
#include <unistd.h>

#include <hosted/fault.h>
#include <hosted/log.h>
#include <orbeln/exception.h>
#include <orbeln/log.h>

namespace {

using Hosted::Log_message;
using Orbeln::Log;

// Writes one whole message. If _acquire() throws, the exception leaves before anything is printed
// and _release() is not called, as nothing is held then.
void log_line(Log::Type type, char const *text) {
    Log &log = Log::log();
    log._acquire(type);
    Orbeln::print(log.output(), text);
    log._release();
}

TEST(Log, is_one_instance) {
    EXPECT_EQ(&Log::log(), &Log::log());
}

TEST(Log, messages_reach_the_capture_with_level_and_text) {
    struct Case {
        Log::Type type;
        char const *text;
        char const *captured;
    };
    static Case const cases[]{
        {Log::LOG, "libusb: device is plugged", "libusb: device is plugged"},
        {Log::ERROR, "watch handle closed", "watch handle closed"},
        {Log::LOG, "", ""},
        {Log::ERROR, nullptr, ""},
    };
    // The capture outlives the rows, so its messages pile up and each comparison also checks the
    // order and the earlier entries.
    Hosted::Log_capture capture;
    std::vector<Log_message> expected;
    for (Case const &c : cases) {
        SCOPED_TRACE(c.captured);
        log_line(c.type, c.text);
        expected.push_back({c.type, c.captured});
        EXPECT_EQ(capture.messages(), expected);
    }
}

TEST(Log, one_message_per_acquire_and_release_whatever_the_pieces) {
    Hosted::Log_capture capture;
    Log &log = Log::log();
    log._acquire(Log::LOG);
    Orbeln::print(log.output(), "usb");
    log.output().out_char('0');
    // The limit is 20, but the string ends at its null character after the 7 characters of ":
    // ready". The next call shows the opposite case, where a limit of 1 cuts "!!!" to "!".
    log.output().out_string(": ready\0ignored", 20);
    log.output().out_string("!!!", 1);
    log._release();
    EXPECT_EQ(capture.messages(), (std::vector<Log_message>{{Log::LOG, "usb0: ready!"}}));
}

/* Sends standard error to a file while it lives and reads back what was written. */
class Stderr_to_file {
public:
    // The old standard error is kept under a second descriptor, since dup2 closes what descriptor
    // 2 referred to.
    Stderr_to_file() : _file(std::tmpfile()), _saved(::dup(STDERR_FILENO)) {
        ::dup2(::fileno(_file), STDERR_FILENO);
    }

    ~Stderr_to_file() {
        ::dup2(_saved, STDERR_FILENO);
        ::close(_saved);
        std::fclose(_file);
    }

    std::string text() {
        std::string all;
        // Descriptor 2 and the stream share one file offset, which the log's writes left at the
        // end, so reading has to start with a rewind.
        std::rewind(_file);
        // An int keeps EOF distinct from a byte of value 0xff.
        for (int c; (c = std::fgetc(_file)) != EOF;)
            all.push_back(static_cast<char>(c));
        return all;
    }

private:
    std::FILE *_file;
    int _saved;
};

TEST(Log, without_capture_each_message_is_one_line_on_stderr) {
    struct Case {
        Log::Type type;
        char const *text;
        char const *line;
    };
    static Case const cases[]{
        {Log::LOG, "libusb: device is plugged", "libusb: device is plugged\n"},
        {Log::ERROR, "watch handle closed", "Error: watch handle closed\n"},
        {Log::LOG, "", "\n"},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.line);
        std::string written;
        {
            // The text is read while the redirection lives, as its end closes the temporary file.
            // Standard error is back in place before the comparison.
            Stderr_to_file redirect;
            log_line(c.type, c.text);
            written = redirect.text();
        }
        EXPECT_EQ(written, c.line);
    }
}

/*
 * Sends standard error to a socket that keeps the bounds of each write while
 * it lives, so that what one write (or writev) delivered is read back as one
 * piece.
 */
class Stderr_to_packets {
public:
    Stderr_to_packets() : _saved(::dup(STDERR_FILENO)) {
        // A sequenced-packet socket hands over one write per recv(). With a byte stream, two
        // writes could be read as one, and a split line would go unnoticed.
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, _ends) != 0)
            std::abort();
        ::dup2(_ends[0], STDERR_FILENO);
    }

    ~Stderr_to_packets() {
        ::dup2(_saved, STDERR_FILENO);
        ::close(_saved);
        ::close(_ends[0]);
        ::close(_ends[1]);
    }

    // A copy would restore and close the same descriptors a second time.
    Stderr_to_packets(Stderr_to_packets const &) = delete;
    Stderr_to_packets &operator=(Stderr_to_packets const &) = delete;

    /* The writes made so far, one string each. */
    std::vector<std::string> writes() {
        std::vector<std::string> all;
        // Must hold the longest line written here, 7 + 3000 + 1 = 3008 bytes, because recv() drops
        // the rest of a packet that does not fit.
        char packet[4096];
        // MSG_DONTWAIT makes recv() return -1 once the queue is empty, which ends the loop instead
        // of blocking. The writing end stays open as long as the object lives, so a result of 0
        // does not mean end of file.
        for (ssize_t n; (n = ::recv(_ends[1], packet, sizeof packet, MSG_DONTWAIT)) >= 0;)
            all.emplace_back(packet, static_cast<std::size_t>(n));
        return all;
    }

private:
    int _ends[2];
    int _saved;
};

TEST(Log, a_line_on_stderr_is_one_write_and_allocates_nothing) {
    std::string const long_text(1000, 'x');
    struct Case {
        Log::Type type;
        char const *text;
        std::string line;
    };
    // Not static, because one row points into `long_text`, which lasts only for this call.
    Case const cases[]{
        {Log::LOG, "libusb: waiting until device is plugged...",
         "libusb: waiting until device is plugged...\n"},
        {Log::ERROR, "watch handle closed at invalid file-system",
         "Error: watch handle closed at invalid file-system\n"},
        {Log::LOG, "", "\n"},
        {Log::LOG, long_text.c_str(), long_text + "\n"},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.line);
        Stderr_to_packets redirect;
        Allocation_probe const probe;
        log_line(c.type, c.text);
        // Checked before writes() is called, since that builds strings and would allocate by
        // itself.
        probe.expect_none();
        EXPECT_EQ(redirect.writes(), std::vector<std::string>{c.line});
    }
}

TEST(Log, a_line_longer_than_any_before_is_one_write_and_its_room_is_kept) {
    std::string const text(3000, 'y');
    for (Log::Type type : {Log::LOG, Log::ERROR}) {
        SCOPED_TRACE(type);
        std::string const line = (type == Log::ERROR ? "Error: " : "") + text + "\n";
        {
            // The first round may allocate to make room for 3000 characters, so it has no probe.
            // The same line is then written again under a probe, and that round must find the room
            // already there.
            Stderr_to_packets redirect;
            log_line(type, text.c_str());
            EXPECT_EQ(redirect.writes(), std::vector<std::string>{line});
        }
        Stderr_to_packets redirect;
        Allocation_probe const probe;
        log_line(type, text.c_str());
        probe.expect_none();
        EXPECT_EQ(redirect.writes(), std::vector<std::string>{line});
    }
}

TEST(Log, a_line_that_cannot_be_written_is_lost_and_the_log_goes_on) {
    int const saved = ::dup(STDERR_FILENO);
    ::close(STDERR_FILENO);
    // Descriptor 2 is closed here, so the write fails. log_line() must still return and leave the
    // log usable for the message captured below.
    log_line(Log::ERROR, "nowhere");
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    Hosted::Log_capture capture;
    log_line(Log::LOG, "after");
    EXPECT_EQ(capture.messages(), (std::vector<Log_message>{{Log::LOG, "after"}}));
}

TEST(Log, capture_ends_with_its_lifetime) {
    std::vector<Log_message> kept;
    {
        Hosted::Log_capture capture;
        log_line(Log::LOG, "inside");
        kept = capture.messages();
    }
    Hosted::Log_capture later;
    log_line(Log::LOG, "after");
    EXPECT_EQ(kept, (std::vector<Log_message>{{Log::LOG, "inside"}}));
    EXPECT_EQ(later.messages(), (std::vector<Log_message>{{Log::LOG, "after"}}));
}

TEST(Log, messages_of_threads_do_not_mix) {
    constexpr int THREADS = 4, LINES = 200;
    Hosted::Log_capture capture;
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t)
        writers.emplace_back([t] {
            // Thread 0 writes "aaaaaaaa", thread 1 "bbbbbbbb" and so on, one character per call.
            // Pieces from two threads in one message would show as a wrong length or as differing
            // letters.
            std::string const word(8, static_cast<char>('a' + t));
            Log &log = Log::log();
            for (int i = 0; i < LINES; ++i) {
                log._acquire(Log::LOG);
                for (char c : word)
                    log.output().out_char(c);
                log._release();
            }
        });
    for (std::thread &writer : writers)
        writer.join();

    std::vector<Log_message> const messages = capture.messages();
    ASSERT_EQ(messages.size(), std::size_t{THREADS * LINES});
    for (Log_message const &m : messages) {
        // Asserted rather than expected, because the next line reads the first character.
        ASSERT_EQ(m.text.size(), 8u);
        EXPECT_EQ(m.text, std::string(8, m.text[0]));
    }
}

TEST(Log, acquire_fault_fires_at_the_nth_and_holds_no_lock) {
    for (Fault_case const &c : fault_cases) {
        SCOPED_TRACE(c.name);
        Hosted::Log_capture capture;
        Hosted::fail_log(c.n, c.fault);
        // For n = 2 one message passes before the fault; for n = 1 the loop does not run and the
        // very next _acquire() throws.
        for (unsigned i = 1; i < c.n; ++i)
            log_line(Log::LOG, "before");
        expect_fault(c.fault, [] { Log::log()._acquire(Log::ERROR); });

        /* Another thread can log at once: the failed acquire holds nothing. */
        std::thread([] { log_line(Log::LOG, "after"); }).join();
        // The same thread logs once more, which also shows that the fault does not fire again.
        log_line(Log::LOG, "again");

        std::vector<Log_message> expected(c.n - 1, Log_message{Log::LOG, "before"});
        expected.push_back({Log::LOG, "after"});
        expected.push_back({Log::LOG, "again"});
        EXPECT_EQ(capture.messages(), expected);
    }
}

TEST(Log, fault_armed_while_threads_log_fires_once) {
    constexpr int THREADS = 4, LINES = 200;
    constexpr unsigned NTH = 300;
    Hosted::Log_capture capture;
    std::atomic<int> faults{0};
    std::atomic<bool> armed{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t)
        writers.emplace_back([&] {
            // Writers wait until the fault is armed, so the count of 300 covers their checks from
            // the very first line.
            while (!armed.load())
                std::this_thread::yield();
            for (int i = 0; i < LINES; ++i) {
                try {
                    log_line(Log::LOG, "line");
                } catch (Orbeln::Out_of_ram const &) {
                    faults.fetch_add(1);
                }
            }
        });
    Hosted::fail_log(NTH, Hosted::Fault::OUT_OF_RAM);
    armed.store(true);
    for (std::thread &writer : writers)
        writer.join();

    /* Exactly the nth of all the threads' checks threw; every other line was written. */
    EXPECT_EQ(faults.load(), 1);
    // 4 * 200 = 800 lines less the one that threw leaves 799.
    EXPECT_EQ(capture.messages().size(), std::size_t{THREADS * LINES - 1});
    Hosted::disarm_faults();
}

} // namespace
