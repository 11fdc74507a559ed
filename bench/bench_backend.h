#pragma once

#include <orbeln/capability.h>
#include <orbeln/signal_context.h>

/*
 * The USB backend the benchmarks link in place of a real one. Its init
 * returns at once, with the device present, and keeps the capability it was
 * given (the last one only, as a backend with one device would); it never
 * raises by itself: the benchmark raises through the kept capability from
 * the thread it chooses, so what is measured is the plug-in and the runtime,
 * not a device's rhythm. Entrypoint's thread only, as the backend's own
 * calls are.
 */
namespace Bench_backend {

/* A reference on the capability of the latest init; invalid before the first. */
Orbeln::Capability<Orbeln::Signal_context> last_capability();

/* The backend's event handling: there is nothing to do but clear the flag. */
void handle_events();

/* Drops the kept capability. */
void forget();

} // namespace Bench_backend
