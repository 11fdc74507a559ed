#pragma once

#include <chrono>

namespace Hosted {

/*
 * How long the entrypoint's wait polls its queue before it blocks, adapted
 * the way a halt-polling governor does. A wait whose wake-up came after the
 * window but within the maximum would have been caught by a longer one, so
 * the window doubles; a wait that outlasted the maximum, or ended by a
 * descriptor that polling the queue cannot see, halves it, down to zero
 * below the smallest step. So does a descriptor made readable by a thread
 * that could run only while the polling wait gave its processor up; one that
 * polling caught otherwise doubles it, so that the waits that shared the
 * processor only by chance do not close it. A signal caught while polling
 * leaves it as it is.
 */
class Poll_window {
public:
    using Duration = std::chrono::nanoseconds;

    /* The window's smallest step: what it grows to from zero. */
    static constexpr Duration STEP = std::chrono::microseconds(2);

    explicit Poll_window(Duration max) { limit(max); }

    /* Sets the maximum and starts the window there; zero turns polling off. */
    void limit(Duration max) {
        _max = max < Duration::zero() ? Duration::zero() : max;
        _current = _max;
    }

    Duration max() const { return _max; }
    Duration current() const { return _current; }

    /* How a wait that polled in vain ended. */
    enum class Ending { SIGNAL, DESCRIPTOR, TIMEOUT };

    /* After a wait that polled for `current()` in vain and ended `how`, `waited` after it began. */
    void missed(Ending how, Duration waited) {
        if (how == Ending::DESCRIPTOR || waited > _max)
            _shrink();
        else if (how == Ending::SIGNAL)
            _grow();
    }

    /* After a wait whose polling caught a descriptor while its processor was its own. */
    void caught_descriptor() { _grow(); }

private:
    void _grow() {
        Duration const grown = _current < STEP ? STEP : _current * 2;
        _current = grown < _max ? grown : _max;
    }

    void _shrink() {
        _current /= 2;
        if (_current < STEP)
            _current = Duration::zero();
    }

    Duration _max;
    Duration _current;
};

} // namespace Hosted
