#include <chrono>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <hosted/entrypoint.h>

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds LONG_WAIT = 10s;

/*
 * A descriptor whose messages keep their bounds (a sequenced-packet socket
 * pair): the handler offers buffers to a wait that reads for it and records
 * each message it is handed, in order; it reads nothing itself, but counts
 * the calls that would have it read.
 */
class Message_handler : public Hosted::Fd_handler {
public:
    int fds[2];
    std::vector<std::string> messages;
    unsigned own_reads = 0;
    /* Buffers handed out and not handed back. */
    unsigned lent = 0;

    Message_handler() {
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair");
    }
    ~Message_handler() override {
        ::close(fds[0]);
        ::close(fds[1]);
    }

    void send(std::string const &message) {
        ASSERT_EQ(::send(fds[1], message.data(), message.size(), 0),
                  static_cast<ssize_t>(message.size()));
    }

    void handle_fd() override {
        ++own_reads;
        char buffer[64];
        ssize_t const n = ::recv(fds[0], buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n >= 0)
            messages.emplace_back(buffer, static_cast<std::size_t>(n));
    }

    Orbeln::Byte_range_ptr read_buffer() override {
        if (_spare.empty()) {
            _buffers.emplace_back(64, '\0');
            _spare.push_back(_buffers.back().data());
        }
        char *const buffer = _spare.back();
        _spare.pop_back();
        ++lent;
        return {buffer, 64};
    }

    void handle_read(Orbeln::Byte_range_ptr const &buffer, long result) override {
        ASSERT_GE(result, 0);
        messages.emplace_back(buffer.start, static_cast<std::size_t>(result));
        _spare.push_back(buffer.start);
        --lent;
    }

private:
    std::deque<std::string> _buffers;
    std::vector<char *> _spare;
};

TEST(Entrypoint_reads, messages_come_read_into_the_handlers_buffers_in_order) {
    for (std::chrono::microseconds const poll_max : {0us, Hosted::Entrypoint::DEFAULT_POLL_MAX}) {
        SCOPED_TRACE(poll_max.count());
        Hosted::Entrypoint ep;
        if (!ep.reads_descriptors())
            GTEST_SKIP() << "the kernel refuses an io_uring: waits poll";
        ep.poll_max(poll_max);
        Message_handler handler;
        ep.watch_fd(handler.fds[0], handler);
        /* Two reads stay armed: the second message's completion comes with the first's. */
        std::vector<std::string> const sent{"first", "second", "third", "fourth"};
        for (std::string const &m : sent)
            handler.send(m);
        for (std::size_t k = 0; k < sent.size(); ++k)
            ASSERT_TRUE(ep.wait_and_dispatch(LONG_WAIT));
        EXPECT_EQ(handler.messages, sent);
        EXPECT_EQ(handler.own_reads, 0u);
        /* With nothing sent, a wait ends by its time-out. */
        EXPECT_FALSE(ep.wait_and_dispatch(10ms));
        ep.unwatch_fd(handler.fds[0]);
        /* The reads armed are cancelled: their buffers are never handed back. */
        EXPECT_EQ(handler.lent, 2u);
    }
}

TEST(Entrypoint_reads, an_ended_watch_reads_no_more) {
    Hosted::Entrypoint ep;
    if (!ep.reads_descriptors())
        GTEST_SKIP() << "the kernel refuses an io_uring: waits poll";
    Message_handler handler;
    ep.watch_fd(handler.fds[0], handler);
    handler.send("served");
    ASSERT_TRUE(ep.wait_and_dispatch(LONG_WAIT));
    ep.unwatch_fd(handler.fds[0]);

    handler.send("left");
    char buffer[16];
    ssize_t const n = ::recv(handler.fds[0], buffer, sizeof(buffer), MSG_DONTWAIT);
    ASSERT_EQ(n, 4);
    EXPECT_EQ(std::string(buffer, 4), "left");
    EXPECT_EQ(handler.messages, std::vector<std::string>{"served"});
}

TEST(Entrypoint_reads, poll_in_the_environment_keeps_the_handlers_reading) {
    ASSERT_EQ(setenv("ORBELN_WAIT", "poll", 1), 0);
    Hosted::Entrypoint ep;
    unsetenv("ORBELN_WAIT");
    EXPECT_FALSE(ep.reads_descriptors());
    Message_handler handler;
    ep.watch_fd(handler.fds[0], handler);
    handler.send("one");
    ASSERT_TRUE(ep.wait_and_dispatch(LONG_WAIT));
    EXPECT_EQ(handler.own_reads, 1u);
    EXPECT_EQ(handler.messages, std::vector<std::string>{"one"});
    EXPECT_EQ(handler.lent, 0u);
    ep.unwatch_fd(handler.fds[0]);
}

TEST(Entrypoint_reads, a_completion_taken_with_another_is_served_without_blocking) {
    Hosted::Entrypoint ep;
    if (!ep.reads_descriptors())
        GTEST_SKIP() << "the kernel refuses an io_uring: waits poll";
    ep.poll_max(0us);
    Message_handler handler;
    ep.watch_fd(handler.fds[0], handler);
    for (char const *m : {"1", "2", "3", "4"})
        handler.send(m);
    unsigned blocked = 0;
    ep.observe_wait([&blocked](Hosted::Entrypoint::Wait_step step) {
        blocked += step == Hosted::Entrypoint::Wait_step::BLOCKED;
    });
    for (int k = 0; k < 4; ++k)
        ASSERT_TRUE(ep.wait_and_dispatch(LONG_WAIT));
    ep.observe_wait({});
    /* Each block submits both reads, which find a message each: every second wait blocks. */
    EXPECT_EQ(blocked, 2u);
    EXPECT_EQ(handler.messages, (std::vector<std::string>{"1", "2", "3", "4"}));
    ep.unwatch_fd(handler.fds[0]);
}

} // namespace
