#include "fault_point.h"

namespace Hosted {

void Fault_point::arm(unsigned n, Fault fault) {
    std::lock_guard guard(_mutex);
    _countdown = n;
    _fault = fault;
}

void Fault_point::disarm() {
    std::lock_guard guard(_mutex);
    _countdown = 0;
}

void Fault_point::check() {
    Fault fault;
    {
        std::lock_guard guard(_mutex);
        if (_countdown == 0 || --_countdown != 0)
            return;
        fault = _fault;
    }
    throw_fault(fault);
}

Fault_point &log_fault() {
    static Fault_point point;
    return point;
}

Fault_point &signal_context_fault() {
    static Fault_point point;
    return point;
}

void fail_log(unsigned n, Fault fault) {
    log_fault().arm(n, fault);
}

void fail_signal_context(unsigned n, Fault fault) {
    signal_context_fault().arm(n, fault);
}

void disarm_faults() {
    log_fault().disarm();
    signal_context_fault().disarm();
}

} // namespace Hosted
