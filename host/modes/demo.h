#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "commands/session.h"

/* The backend settings of the demo, where the command line left them at 0. */
void demo_settings(Backend_settings &settings);

/* What the demo runs on and where its results go. */
struct Demo_options {
    std::string backend; /* one of known_backends() */
    Backend_settings settings;
    /* Standard output is a terminal: a long run shows its progress on one line. */
    bool terminal = false;
    /* Where every latency goes as CSV; none: nowhere. */
    std::optional<std::string> samples;
};

/*
 * The demo on `backend`: lists the root, stats the file, opens it (the
 * simulated device is plugged after a short delay; a real one when it is
 * there), then goes round: it waits for the file to turn read-ready and
 * handles the events. On the simulated device the rounds go on until the
 * rhythm has raised all its events and no readiness is left; events raised
 * while a round is handled merge into one readiness and are counted as
 * coalesced. On a real device each round asks for the device descriptor and
 * waits for its completion. The summary accounts for every event and round
 * (and every transfer on a real device), then gives the signal-to-ready
 * latencies. Its header says which backend, device and rhythm it runs with.
 *
 * Returns the exit status: 1 when a round timed out while the rhythm still
 * owed events, when no event arrived, when a transfer did not complete, or
 * when the samples could not be written; otherwise 0.
 */
int run_demo(Session &session, Backend_control &backend, Demo_options const &options,
             std::ostream &out);
