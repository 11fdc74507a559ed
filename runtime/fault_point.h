#pragma once

#include <atomic>

#include <hosted/fault.h>

namespace Hosted {

/*
 * A throwing point that a test can arm: the nth `check` after `arm(n, ...)`
 * throws the armed fault, once. Thread-safe. An unarmed point costs a
 * `check` one load: it sits on the path of every log line.
 */
class Fault_point {
public:
    /* Arms the nth check from now (1 = the next one); 0 disarms. */
    void arm(unsigned n, Fault fault);

    void disarm();

    /* Throws the armed fault when this is the armed call; else does nothing. */
    void check() {
        if (_countdown.load(std::memory_order_acquire) != 0)
            count_down();
    }

private:
    /* Checks left until the fault, 0 when unarmed; `_fault` is stored before it is armed. */
    std::atomic<unsigned> _countdown{0};
    std::atomic<Fault> _fault{Fault::OUT_OF_RAM};

    /* Takes one check off an armed point; the check that takes the last throws. */
    void count_down();
};

/* The points behind `fail_log` and `fail_signal_context`. */
Fault_point &log_fault();
Fault_point &signal_context_fault();

} // namespace Hosted
