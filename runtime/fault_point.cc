/*
 * Counts checks down to an injected fault with atomics instead of a lock, and keeps one
 * process-wide point each for the log and signal contexts.
 */
#include "fault_point.h"

namespace Hosted {

void Fault_point::arm(unsigned n, Fault fault) {
    _fault.store(fault, std::memory_order_relaxed);
    // Release order lets a check that acquires this count also see the fault stored just before.
    _countdown.store(n, std::memory_order_release);
}

void Fault_point::disarm() {
    _countdown.store(0, std::memory_order_release);
}

void Fault_point::count_down() {
    unsigned left = _countdown.load(std::memory_order_acquire);
    // A failed exchange reloads `left`, so racing checks each take a step of their own: armed with
    // 2, one passes and one throws.
    while (left != 0)
        if (_countdown.compare_exchange_weak(left, left - 1, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
            if (left == 1)
                throw_fault(_fault.load(std::memory_order_relaxed));
            return;
        }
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
