#pragma once

#include <string>

#include <backend_control.h>

#include "mount/fuse_bridge.h"
#include "plugins/host_env.h"
#include "plugins/mounts.h"

/*
 * `vfs-host mount MOUNTPOINT`: serves the mounted file systems at
 * `mount_point` through FUSE until the mount goes away or SIGINT, SIGTERM or
 * SIGHUP arrives, then unmounts and closes every handle it opened; a signal
 * also ends the opens that wait meanwhile. Everything runs on the calling
 * thread, the entrypoint's; the three signals are blocked while it serves
 * and arrive through a descriptor in the entrypoint's wait; SIGPIPE is
 * ignored.
 * Returns 0; throws Mount_error when it cannot mount (nothing stays mounted).
 */
int run_mount(std::string const &mount_point, Fuse_settings const &settings, Host_env &env,
              Mounts const &mounts, Backend_control &backend);
