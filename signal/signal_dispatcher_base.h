#pragma once

#include <orbeln/signal_context.h>

namespace Orbeln {

/*
 * A signal context that the entrypoint can deliver to: each delivery is one
 * call of `dispatch` on the entrypoint's thread, with the number of raises
 * merged into it.
 */
class Signal_dispatcher_base : public Signal_context {
public:
    enum Dispatch_level : unsigned { DISPATCH_PLAIN = 0, DISPATCH_IO = 1 };

    virtual void dispatch(unsigned count) = 0;

    Dispatch_level dispatch_level() const { return _level; }

protected:
    Dispatch_level _level = DISPATCH_PLAIN;
};

} // namespace Orbeln
