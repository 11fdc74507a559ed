#pragma once

#include <atomic>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Hosted {

/*
 * A mutex of one word, for locks that are taken often and held briefly: an
 * uncontended `lock` and `unlock` are one atomic instruction each, inline,
 * where a std::mutex makes two calls into the C library. A thread that finds
 * it held sleeps on the word (a futex) until the holder lets go; nothing
 * spins. It can be constant-initialised and needs no destruction, so a lock
 * in static storage is usable from the first static constructor to the last
 * destructor.
 *
 * The word: 0 free, 1 held, 2 held and maybe waited for. Whoever unlocks a
 * 2 wakes one sleeper, which takes the lock as 2 again, since others may
 * still sleep. Lockable, for std::lock_guard.
 */
class Word_mutex {
public:
    constexpr Word_mutex() = default;

    Word_mutex(Word_mutex const &) = delete;
    Word_mutex &operator=(Word_mutex const &) = delete;

    void lock() {
        int free = FREE;
        if (!_word.compare_exchange_strong(free, HELD, std::memory_order_acquire,
                                           std::memory_order_relaxed))
            _lock_waiting();
    }

    void unlock() {
        if (_word.exchange(FREE, std::memory_order_release) == WAITED)
            _futex(FUTEX_WAKE_PRIVATE, 1);
    }

private:
    static constexpr int FREE = 0, HELD = 1, WAITED = 2;

    std::atomic<int> _word{FREE};

    [[gnu::noinline]] void _lock_waiting() {
        while (_word.exchange(WAITED, std::memory_order_acquire) != FREE)
            _futex(FUTEX_WAIT_PRIVATE, WAITED);
    }

    /* Sleeps while the word is `value` (FUTEX_WAIT), or wakes `value` sleepers (FUTEX_WAKE). */
    void _futex(int op, int value) {
        static_assert(sizeof(std::atomic<int>) == sizeof(int));
        ::syscall(SYS_futex, reinterpret_cast<int *>(&_word), op, value, nullptr, nullptr, 0);
    }
};

} // namespace Hosted
