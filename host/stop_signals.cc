/*
 * Turns SIGINT, SIGTERM and SIGHUP into data on a descriptor watched by the entrypoint, so that
 * stopping runs as ordinary code.
 */
#include "stop_signals.h"

#include <cerrno>
#include <pthread.h>
#include <sys/signalfd.h>
#include <system_error>
#include <unistd.h>

Stop_signals::Stop_signals(Hosted::Entrypoint &ep) : _ep(ep) {
    sigemptyset(&_signals);
    sigaddset(&_signals, SIGINT);
    sigaddset(&_signals, SIGTERM);
    sigaddset(&_signals, SIGHUP);
    // Blocked before signalfd, since an unblocked signal would still take its default action.
    pthread_sigmask(SIG_BLOCK, &_signals, &_previous);
    _fd = signalfd(-1, &_signals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (_fd < 0) {
        int const error = errno;
        pthread_sigmask(SIG_SETMASK, &_previous, nullptr);
        throw std::system_error(error, std::generic_category(), "signalfd");
    }
    _ep.watch_fd(_fd, *this);
}

Stop_signals::~Stop_signals() {
    _ep.unwatch_fd(_fd);
    close(_fd);
    pthread_sigmask(SIG_SETMASK, &_previous, nullptr);
}

void Stop_signals::handle_fd() {
    signalfd_siginfo info;
    // Drains what is pending; the descriptor is non-blocking, so read fails once nothing is left.
    while (read(_fd, &info, sizeof(info)) == sizeof(info))
        _requested = true;
    if (!_requested)
        return;
    if (_hook)
        _hook();
    if (_interrupting)
        throw Stopped();
}
