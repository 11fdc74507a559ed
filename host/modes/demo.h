#pragma once

#include <iosfwd>
#include <string>

#include "commands/session.h"

/* The backend settings of the demo, where the command line left them at 0. */
void demo_settings(Backend_settings &settings);

/*
 * The demo on the backend called `backend`, sim or linux: lists the root,
 * stats the file, opens it (the simulated device is plugged after a short
 * delay; a real one when it is there), then waits for a handful of I/O
 * events and handles them (on a real device each is the completion of a
 * descriptor request it makes), then prints a table of the signal-to-ready
 * latencies. Its header says which backend, device and rhythm it runs with.
 * Returns the exit status.
 */
int run_demo(Session &session, std::string const &backend, Backend_settings const &settings,
             std::ostream &out);
