#pragma once

namespace Hosted {

/* The exception an injected fault throws. */
enum class Fault { OUT_OF_RAM, OUT_OF_CAPS };

/* Throws the framework exception that stands for `fault`. */
[[noreturn]] void throw_fault(Fault fault);

/*
 * Faults at the framework's other throwing points, for tests of a
 * component's failure handling. Each makes the nth call from now (1 = the
 * next one) throw `fault`, once.
 */
void fail_log(unsigned n, Fault fault);            /* Orbeln::Log::_acquire */
void fail_signal_context(unsigned n, Fault fault); /* Orbeln::Signal_context() */

/* Clears every fault armed by the two calls above. */
void disarm_faults();

} // namespace Hosted
