#include "mount_mode.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "fuse_bridge.h"
#include "mount_point.h"

namespace {

/*
 * SIGINT and SIGTERM as a descriptor of the entrypoint's wait: blocked for
 * the life of the object (threads started meanwhile inherit the mask), so
 * that neither can end the process between mounting and unmounting; one
 * that arrives is recorded as a request to stop.
 */
class Stop_signals : public Hosted::Fd_handler {
public:
    explicit Stop_signals(Hosted::Entrypoint &ep) : _ep(ep) {
        sigemptyset(&_signals);
        sigaddset(&_signals, SIGINT);
        sigaddset(&_signals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &_signals, &_previous);
        _fd = signalfd(-1, &_signals, SFD_NONBLOCK | SFD_CLOEXEC);
        if (_fd < 0) {
            pthread_sigmask(SIG_SETMASK, &_previous, nullptr);
            throw Mount_error(std::string("signalfd: ") + std::strerror(errno));
        }
        _ep.watch_fd(_fd, *this);
    }

    ~Stop_signals() override {
        _ep.unwatch_fd(_fd);
        close(_fd);
        pthread_sigmask(SIG_SETMASK, &_previous, nullptr);
    }

    Stop_signals(Stop_signals const &) = delete;
    Stop_signals &operator=(Stop_signals const &) = delete;

    bool requested() const { return _requested; }

    /* Hosted::Fd_handler */
    void handle_fd() override {
        signalfd_siginfo info;
        while (read(_fd, &info, sizeof(info)) == sizeof(info))
            _requested = true;
    }

private:
    Hosted::Entrypoint &_ep;
    sigset_t _signals;
    sigset_t _previous;
    int _fd;
    bool _requested = false;
};

} // namespace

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
