#pragma once

#include <iosfwd>

#include "session.h"

/* The backend settings of the demo, where the command line left them at 0. */
void demo_settings(Backend_settings &settings);

/*
 * The demo: lists the root, stats the file, opens it (the simulated device
 * is plugged after a short delay), waits for a handful of I/O events and
 * handles them, then prints a table of the signal-to-ready latencies.
 * Returns the exit status.
 */
int run_demo(Session &session, Backend_settings const &settings, std::ostream &out);
