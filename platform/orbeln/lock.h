#pragma once

namespace Orbeln {

/*
 * A lock word of the framework. This system never takes a lock; a signal
 * context carries two of them in its unregistered state.
 */
class Lock {
public:
    enum State { LOCKED = 0, UNLOCKED = 1 };

    explicit Lock(State state) : _state(state) {}

    State state() const { return _state; }

private:
    State _state;
};

} // namespace Orbeln
