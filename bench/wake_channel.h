#pragma once

#include <atomic>
#include <cstdint>

#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

/*
 * The cheapest ways one thread can wake another on Linux, used as the floor
 * that the event path is measured against. Each channel counts posts: `post`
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
