#include <cerrno>
#include <cstdint>
#include <system_error>

#include <sys/eventfd.h>
#include <unistd.h>

#include <event_watcher.h>
#include <hosted/entrypoint.h>

namespace {

int make_eventfd() {
    int const fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
    return fd;
}

} // namespace

Event_watcher::Event_watcher(libusb_context &ctx, Sigh sigh, std::atomic<Clock::rep> &last_raise,
                             std::atomic<std::size_t> &raises)
    : _ctx(ctx), _last_raise(last_raise), _raises(raises), _wake_fd(make_eventfd()),
      _sigh(static_cast<Sigh &&>(sigh)) {
    libusb_set_pollfd_notifiers(&_ctx, _fd_added, _fd_removed, this);
    _thread = std::thread([this] { _run(); });
}

Event_watcher::~Event_watcher() {
    {
        std::lock_guard<std::mutex> guard(_mutex);
        _stop = true;
    }
    _rearmed.notify_all();
    _wake();
    _thread.join();
    libusb_set_pollfd_notifiers(&_ctx, nullptr, nullptr, nullptr);
    ::close(_wake_fd);
}

void Event_watcher::target(Sigh sigh) {
    std::lock_guard<std::mutex> guard(_mutex);
    _sigh = static_cast<Sigh &&>(sigh);
}

void Event_watcher::rearm() {
    {
        std::lock_guard<std::mutex> guard(_mutex);
        _armed = true;
    }
    _rearmed.notify_all();
}

void Event_watcher::transfers_in_flight(bool in_flight) {
    {
        std::lock_guard<std::mutex> guard(_mutex);
        if (_in_flight == in_flight)
            return;
        _in_flight = in_flight;
    }
    /* A poll under way goes on with the set of before: it looks again. */
    _wake();
}

void Event_watcher::_wake() {
    std::uint64_t const one = 1;
    /* A full counter already wakes the thread; nothing is lost by a failed write. */
    [[maybe_unused]] ssize_t written = ::write(_wake_fd, &one, sizeof(one));
}

void Event_watcher::_mark_stale() {
    {
        std::lock_guard<std::mutex> guard(_mutex);
        _stale = true;
    }
    _wake();
}

void Event_watcher::_fd_added(int, short, void *watcher) {
    static_cast<Event_watcher *>(watcher)->_mark_stale();
}

void Event_watcher::_fd_removed(int, void *watcher) {
    static_cast<Event_watcher *>(watcher)->_mark_stale();
}

std::vector<pollfd> Event_watcher::_snapshot() const {
    std::vector<pollfd> fds{{_wake_fd, POLLIN, 0}};
    libusb_pollfd const **list = libusb_get_pollfds(&_ctx);
    if (!list)
        return fds;
    for (libusb_pollfd const **p = list; *p; ++p)
        fds.push_back({(*p)->fd, (*p)->events, 0});
    libusb_free_pollfds(list);
    return fds;
}

int Event_watcher::_timeout_ms() const {
    timeval tv{};
    if (libusb_get_next_timeout(&_ctx, &tv) != 1)
        return -1;
    /* Rounded up, so a timeout that is not yet due does not poll without blocking. */
    long long const us = static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec;
    return static_cast<int>((us + 999) / 1000);
}

void Event_watcher::_run() {
    std::vector<pollfd> all;
    std::vector<pollfd> fds;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(_mutex);
            _rearmed.wait(lock, [this] { return _stop || _armed; });
            if (_stop)
                return;
            bool const stale = _stale;
            bool const in_flight = _in_flight;
            _stale = false;
            lock.unlock();
            if (stale)
                all = _snapshot();
            /*
             * A device's descriptor (the one libusb watches for POLLOUT only)
             * tells that a transfer of it completed: while none is in flight
             * it has nothing to tell, and an emulated device node that polls
             * writable for ever would make the thread raise without end.
             */
            fds.clear();
            for (pollfd const &p : all)
                if (in_flight || p.events != POLLOUT)
                    fds.push_back(p);
        }
        for (pollfd &p : fds)
            p.revents = 0;

        int const timeout = _timeout_ms();
        int const ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0)
            continue; /* EINTR; anything else shows again at the next poll */
        if (fds[0].revents) {
            std::uint64_t count;
            [[maybe_unused]] ssize_t drained = ::read(_wake_fd, &count, sizeof(count));
            continue; /* stop, a new descriptor set, or transfers now in flight: look again */
        }
        _raise(); /* a descriptor is ready, or the next timeout is due */
    }
}

void Event_watcher::_raise() {
    Sigh sigh;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        _armed = false;
        sigh = _sigh;
    }
    /* The time and the count are stored first, so a reader that sees the signal sees them too. */
    _last_raise = Clock::now().time_since_epoch().count();
    _raises++;
    Hosted::Signal_transmitter(static_cast<Sigh &&>(sigh)).submit();
}
