#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include <linux/futex.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <spin_pause.h>

/*
 * The cheapest ways one thread can wake another on Linux, used as the floor
 * that the event path is measured against, and a hand-off with no wake-up at
 * all. Each channel counts posts: `post`
 * adds one and wakes a waiter, `wait` blocks until a post is there and takes
 * it. One poster and one waiter per channel.
 */

/* A counting eventfd: a post is an 8-byte write, a wait an 8-byte read. */
class Eventfd_channel {
public:
    Eventfd_channel() : _fd(eventfd(0, EFD_SEMAPHORE)) {}
    ~Eventfd_channel() { close(_fd); }

    Eventfd_channel(Eventfd_channel const &) = delete;
    Eventfd_channel &operator=(Eventfd_channel const &) = delete;

    bool valid() const { return _fd >= 0; }

    void post() {
        std::uint64_t one = 1;
        while (write(_fd, &one, sizeof(one)) != sizeof(one)) {
        }
    }

    void wait() {
        std::uint64_t value = 0;
        while (read(_fd, &value, sizeof(value)) != sizeof(value)) {
        }
    }

private:
    int _fd;
};

/* A counter word with FUTEX_WAIT/FUTEX_WAKE, every post making the wake call. */
class Futex_channel {
public:
    bool valid() const { return true; }

    void post() {
        _word.fetch_add(1, std::memory_order_release);
        _futex(FUTEX_WAKE_PRIVATE, 1);
    }

    void wait() {
        for (;;) {
            std::uint32_t seen = _word.load(std::memory_order_acquire);
            if (seen > 0) {
                if (_word.compare_exchange_weak(seen, seen - 1, std::memory_order_acquire))
                    return;
                continue;
            }
            _futex(FUTEX_WAIT_PRIVATE, 0);
        }
    }

private:
    void _futex(int op, std::uint32_t value) {
        syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&_word), op, value, nullptr, nullptr,
                0);
    }

    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
    std::atomic<std::uint32_t> _word{0};
};

/*
 * A counter that the waiter spins on: no system call and no sleep, the floor
 * of handing an event to a thread that is polling. Like the entrypoint's
 * polling, the waiter gives its processor up every few microseconds, so that
 * on one processor this is a hand-off by `sched_yield`.
 */
class Spin_channel {
public:
    bool valid() const { return true; }

    void post() { _posted.fetch_add(1, std::memory_order_release); }

    void wait() {
        using Clock = std::chrono::steady_clock;
        Clock::time_point yield_at = Clock::now() + YIELD_EVERY;
        while (_posted.load(std::memory_order_acquire) == _taken) {
            Hosted::spin_pause();
            if (Clock::now() >= yield_at) {
                sched_yield();
                yield_at = Clock::now() + YIELD_EVERY;
            }
        }
        ++_taken;
    }

private:
    static constexpr std::chrono::microseconds YIELD_EVERY{2};

    alignas(64) std::atomic<std::uint64_t> _posted{0};
    /* The waiter's own, in a line of its own: the poster's write moves only the line above. */
    alignas(64) std::uint64_t _taken = 0;
};
