#pragma once

#include <iosfwd>

#include <backend_control.h>

#include "plugins/host_env.h"
#include "plugins/mounts.h"

/*
 * `vfs-host monitor`: opens the file of the first file system (waiting, as
 * every open does, until the device is plugged) and prints, each line with
 * the time of the monotonic clock in seconds, every device arrival and
 * departure, and each time the file turns read-ready the event handling with
 * the transfers it completed (`ready`, `tN complete ...`, `handled`), until
 * SIGINT, SIGTERM or SIGHUP arrives; then it closes the file. A handling
 * that completed no transfer is shown only when `verbose`; otherwise such
 * handlings are counted, in a line `N handlings completed nothing` at most
 * once a second. Everything runs on the calling thread, the entrypoint's.
 * Returns the exit status: 0 once stopped, 1 when the file cannot be opened
 * (the open's result, or the exception that left it, said on standard error)
 * or as soon as a write to `out` fails.
 */
int run_monitor(Host_env &env, Mounts const &mounts, Backend_control &backend, std::ostream &out,
                bool verbose);
