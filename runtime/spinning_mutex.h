#pragma once

#include <mutex>

namespace Hosted {

/* Tells the processor that this is a spin-wait, so that it spares its sibling and the bus. */
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

/*
 * A mutex for sections of a few pointer updates: a thread that finds it held
 * spins for about as long as such a section takes before it sleeps, so that
 * a raiser and the entrypoint meeting at the queue do not put each other to
 * sleep in the kernel for what is over in a few dozen nanoseconds.
 */
class Spinning_mutex {
public:
    void lock() {
        for (unsigned i = 0; i < SPINS; ++i) {
            if (_mutex.try_lock())
                return;
            spin_pause();
        }
        _mutex.lock();
    }

    void unlock() { _mutex.unlock(); }

private:
    static constexpr unsigned SPINS = 100;

    std::mutex _mutex;
};

} // namespace Hosted
