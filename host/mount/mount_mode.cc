#include "mount_mode.h"

#include <iostream>

#include "fuse_bridge.h"
#include "mount_point.h"
#include "stop_signals.h"

int run_mount(std::string const &mount_point, Host_env &env, Mounts const &mounts,
              Backend_control &backend) {
    check_mount_point(mount_point);
    check_fuse_access();
    Stop_signals const stop(env.entrypoint());
    Fuse_bridge bridge(mount_point, env, mounts, backend);
    std::cerr << "vfs-host: serving " << mounts.all().size() << " file system"
              << (mounts.all().size() == 1 ? "" : "s") << " on " << mount_point
              << " until it is unmounted or SIGINT/SIGTERM arrives" << std::endl;
    while (!stop.requested() && !bridge.exited())
        env.entrypoint().wait_and_dispatch(std::chrono::milliseconds(-1));
    return 0;
}
