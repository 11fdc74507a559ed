#pragma once

#include <algorithm>
#include <chrono>

namespace Hosted {

/*
 * How often a polling wait gives its processor up. A yield lets a thread
 * that shares the processor run while the wait polls, but it is a system
 * call, which on a virtual machine costs as much as a few microseconds of
 * polling; a raise that lands in it waits for it to return. So the pace
 * adapts: a yield that came back at once found nobody waiting for the
 * processor, and the next one comes twice as late, up to `MOST`; a yield
 * that lasted longer than a bare system call let another thread run, and the
 * pace goes back to `FIRST`. The pace is kept from one wait to the next.
 */
class Yield_pacing {
public:
    using Duration = std::chrono::nanoseconds;

    static constexpr Duration FIRST = std::chrono::microseconds(2);
    static constexpr Duration MOST = std::chrono::microseconds(128);
    /* Longer than a yield that found the processor free; shorter than one that switched. */
    static constexpr Duration SHARED = std::chrono::microseconds(3);

    /* How long to poll before the next yield. */
    Duration every() const { return _every; }

    /* After a yield that took `took`; whether another thread ran meanwhile. */
    bool yielded(Duration took) {
        bool const shared = took > SHARED;
        _every = shared ? FIRST : std::min(_every * 2, MOST);
        return shared;
    }

private:
    Duration _every = FIRST;
};

} // namespace Hosted
