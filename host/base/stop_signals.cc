#include "base/stop_signals.h"

#include <cerrno>
#include <pthread.h>
#include <sys/signalfd.h>
#include <system_error>
#include <unistd.h>

Stop_signals::Stop_signals(Hosted::Entrypoint &ep, std::initializer_list<int> signals) : _ep(ep) {
    sigemptyset(&_signals);
    for (int const s : signals)
        sigaddset(&_signals, s);
    pthread_sigmask(SIG_BLOCK, &_signals, &_previous);
    _fd = signalfd(-1, &_signals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (_fd < 0) {
        int const error = errno;
        pthread_sigmask(SIG_SETMASK, &_previous, nullptr);
        throw std::system_error(error, std::generic_category(), "signalfd");
    }
    _ep.watch_fd(_fd, *this);
}

/* A signal still pending is read first: unblocked, it would end the process at once. */
Stop_signals::~Stop_signals() {
    _ep.unwatch_fd(_fd);
    _drain();
    close(_fd);
    pthread_sigmask(SIG_SETMASK, &_previous, nullptr);
}

bool Stop_signals::_drain() {
    signalfd_siginfo info;
    bool arrived = false;
    while (read(_fd, &info, sizeof(info)) == sizeof(info))
        arrived = true;
    return arrived;
}

void Stop_signals::handle_fd() {
    if (_drain())
        _requested = true;
    if (!_requested)
        return;
    if (_hook)
        _hook();
    if (_interrupting)
        throw Stopped();
}
