#pragma once

#include <orbeln/capability.h>
#include <orbeln/interface.h>

namespace Orbeln {

class Signal_context;
class Signal_dispatcher_base;

/*
 * The thread of a component that runs every operation and delivers every
 * signal. `manage` registers a dispatcher and returns the capability through
 * which signals reach it; from then on each delivery is a call of the
 * dispatcher's `dispatch` on the entrypoint's thread, until `dissolve` with
 * the same dispatcher returns.
 */
class Entrypoint : public Interface {
public:
    virtual Capability<Signal_context> manage(Signal_dispatcher_base &dispatcher) = 0;
    virtual void dissolve(Signal_dispatcher_base &dispatcher) = 0;
};

} // namespace Orbeln
