#include "mount/mount_mode.h"

#include <csignal>
#include <iostream>

#include "base/stop_signals.h"
#include "mount/fuse_bridge.h"
#include "mount/mount_point.h"

namespace {

/* SIGPIPE ignored while the mount serves: a client that goes away is no reason to die mounted. */
class Ignored_sigpipe {
public:
    Ignored_sigpipe() : _previous(std::signal(SIGPIPE, SIG_IGN)) {}
    ~Ignored_sigpipe() { std::signal(SIGPIPE, _previous); }

    Ignored_sigpipe(Ignored_sigpipe const &) = delete;
    Ignored_sigpipe &operator=(Ignored_sigpipe const &) = delete;

private:
    void (*const _previous)(int);
};

} // namespace

int run_mount(std::string const &mount_point, Fuse_settings const &settings, Host_env &env,
              Mounts const &mounts, Backend_control &backend) {
    check_mount_point(mount_point);
    check_fuse_access();
    if (holds_entries(mount_point))
        std::cerr << "vfs-host: warning: mount point " << mount_point
                  << " is not empty: the mount hides what it holds while it lasts" << std::endl;
    Ignored_sigpipe const sigpipe;
    Stop_signals stop(env.entrypoint());
    Fuse_bridge bridge(mount_point, settings, env, mounts, backend);
    /* A stop also ends the opens that wait: the bridge throws on their behalf. */
    stop.on_request([&bridge] { bridge.stop(); });
    std::cerr << "vfs-host: serving " << mounts.all().size() << " file system"
              << (mounts.all().size() == 1 ? "" : "s") << " on " << mount_point
              << " until it is unmounted or SIGINT/SIGTERM/SIGHUP arrives" << std::endl;
    while (!stop.requested() && !bridge.exited())
        env.entrypoint().wait_and_dispatch(std::chrono::milliseconds(-1));
    return 0;
}
