#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <poll.h>

#include "fault_point.h"
#include "signal_queue.h"
#include <hosted/entrypoint.h>

namespace Hosted {

struct Entrypoint::State {
    /* Held here and by every context managed here; those may outlive the entrypoint. */
    Signal_queue *const queue = new Signal_queue;

    Fault_point manage_fault;
    std::atomic<std::size_t> dispatches{0};

    struct Watch {
        int fd;
        Fd_handler *handler;
    };

    /* Guarded by `watch_mutex`. */
    std::mutex watch_mutex;
    std::vector<Watch> watches;

    /*
     * What one wait polls, kept between waits so that waiting allocates
     * nothing once they have grown. A wait that nests in a dispatch or a
     * descriptor's handler rebuilds them; the outer wait returns right after
     * that call and never reads them again.
     */
    std::vector<pollfd> poll_fds;
    std::vector<Watch> polled;

    State() = default;
    ~State() { queue->release(); }

    State(State const &) = delete;
    State &operator=(State const &) = delete;

    /* Delivers one pending signal, with no lock held; false when none is pending. */
    bool dispatch_one() {
        Signal_queue::Delivery delivery;
        if (!queue->take(delivery))
            return false;
        dispatches.fetch_add(1, std::memory_order_relaxed);
        delivery.dispatcher->dispatch(delivery.count);
        return true;
    }
};

void Signal_transmitter::submit(unsigned count) const {
    if (Orbeln::Native_capability::Record *record = _cap.record())
        record->queue.submit(Signal_queue::Registration::of(*record), count);
}

Entrypoint::Entrypoint() : _state(std::make_unique<State>()) {}

/*
 * Contexts still managed here are a programming error of the component;
 * they are withdrawn, so that neither a raise nor their own destruction
 * touches the entrypoint afterwards.
 */
Entrypoint::~Entrypoint() {
    _state->queue->detach_all();
}

Orbeln::Capability<Orbeln::Signal_context>
Entrypoint::manage(Orbeln::Signal_dispatcher_base &dispatcher) {
    _state->manage_fault.check();

    /* The registration's one capability reference goes to the returned value. */
    return Orbeln::Capability<Orbeln::Signal_context>(&_state->queue->attach(dispatcher));
}

void Entrypoint::dissolve(Orbeln::Signal_dispatcher_base &dispatcher) {
    Signal_queue::Registration *registration = Signal_queue::Registration::of(dispatcher);
    if (registration && &registration->queue == _state->queue)
        registration->queue.detach(*registration);
}

bool Entrypoint::wait_and_dispatch(std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    bool const forever = timeout.count() < 0;
    Clock::time_point const deadline = forever ? Clock::time_point::max() : Clock::now() + timeout;

    std::vector<pollfd> &fds = _state->poll_fds;
    std::vector<State::Watch> &watches = _state->polled;
    for (;;) {
        if (_state->dispatch_one())
            return true;

        {
            std::lock_guard guard(_state->watch_mutex);
            watches.assign(_state->watches.begin(), _state->watches.end());
        }
        fds.clear();
        fds.push_back(pollfd{_state->queue->wake_fd(), POLLIN, 0});
        for (State::Watch const &watch : watches)
            fds.push_back(pollfd{watch.fd, POLLIN, 0});

        int wait_ms = -1;
        if (!forever) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            wait_ms =
                left.count() > 0 ? static_cast<int>(std::min<long long>(left.count(), INT_MAX)) : 0;
        }

        int ready = ::poll(fds.data(), fds.size(), wait_ms);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        if (ready == 0)
            return false;

        if (fds[0].revents != 0) {
            _state->queue->clear_wake();
            if (_state->dispatch_one())
                return true;
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents != 0) {
                watches[i - 1].handler->handle_fd();
                return true;
            }
        }
        /* The wake-up came for a signal dissolved since: wait on for the rest. */
        if (!forever && Clock::now() >= deadline)
            return false;
    }
}

std::size_t Entrypoint::dispatch_pending() {
    /* Only what is pending now: a context raised by its own dispatch waits for the next call. */
    std::size_t const now = _state->queue->pending();
    std::size_t done = 0;
    while (done < now && _state->dispatch_one())
        ++done;
    return done;
}

void Entrypoint::watch_fd(int fd, Fd_handler &handler) {
    std::lock_guard guard(_state->watch_mutex);
    for (State::Watch &watch : _state->watches) {
        if (watch.fd == fd) {
            watch.handler = &handler;
            return;
        }
    }
    _state->watches.push_back(State::Watch{fd, &handler});
}

void Entrypoint::unwatch_fd(int fd) {
    std::lock_guard guard(_state->watch_mutex);
    std::erase_if(_state->watches, [fd](State::Watch const &watch) { return watch.fd == fd; });
}

std::size_t Entrypoint::managed() const {
    return _state->queue->managed();
}

std::size_t Entrypoint::dispatches() const {
    return _state->dispatches.load(std::memory_order_relaxed);
}

void Entrypoint::fail_manage(unsigned n, Fault fault) {
    _state->manage_fault.arm(n, fault);
}

} // namespace Hosted
