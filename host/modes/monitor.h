#pragma once

#include <iosfwd>

#include <backend_control.h>

#include "plugins/host_env.h"
#include "plugins/mounts.h"

/*
 * `vfs-host monitor`: opens the file of the first file system (waiting, as
 * every open does, until the device is plugged) and prints, each line with
 * the time of the monotonic clock in seconds, every device arrival and
 * departure, every time the file turns read-ready and every event handling
 * with the transfers it completed, until SIGINT, SIGTERM or SIGHUP arrives;
 * then it closes the file. Everything runs on the calling thread, the
 * entrypoint's.
 * Returns the exit status: 0 once stopped, 1 when the file cannot be opened
 * (the open's result, or the exception that left it, said on standard error).
 */
int run_monitor(Host_env &env, Mounts const &mounts, Backend_control &backend, std::ostream &out);
