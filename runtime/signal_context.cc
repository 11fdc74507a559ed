#include "fault_point.h"
#include "signal_queue.h"

Orbeln::Signal_context::Signal_context() {
    Hosted::signal_context_fault().check();
}

/*
 * A context destroyed while still managed withdraws itself, so that the
 * entrypoint never delivers to a dead object.
 */
Orbeln::Signal_context::~Signal_context() {
    if (_registration)
        _registration->queue.detach(*_registration);
}
