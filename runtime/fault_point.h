#pragma once

#include <mutex>

#include <hosted/fault.h>

namespace Hosted {

/*
 * A throwing point that a test can arm: the nth `check` after `arm(n, ...)`
 * throws the armed fault, once. Thread-safe.
 */
class Fault_point {
public:
    /* Arms the nth check from now (1 = the next one); 0 disarms. */
    void arm(unsigned n, Fault fault);

    void disarm();

    /* Throws the armed fault when this is the armed call; else does nothing. */
    void check();

private:
    std::mutex _mutex;
    unsigned _countdown = 0;
    Fault _fault = Fault::OUT_OF_RAM;
};

/* The points behind `fail_log` and `fail_signal_context`. */
Fault_point &log_fault();
Fault_point &signal_context_fault();

} // namespace Hosted
