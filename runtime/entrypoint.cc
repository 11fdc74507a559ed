#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>

#include "fault_point.h"
#include "poll_window.h"
#include "ring_wait.h"
#include "signal_queue.h"
#include "spin_pause.h"
#include "yield_pacing.h"
#include <hosted/entrypoint.h>

namespace Hosted {

namespace {

using Clock = std::chrono::steady_clock;

/* How long polling spins between two looks at the watched descriptors. */
constexpr std::chrono::microseconds LOOK_EVERY{2};

/* Spins of polling between two readings of the clock. */
constexpr unsigned CLOCK_EVERY = 8;

/* Spins waiting for a claimed slot to be filled before the wait yields the processor. */
constexpr unsigned FILL_SPINS = 64;

/* A ring for the wait, unless the environment asks for poll(2) or the kernel refuses one. */
std::unique_ptr<Ring_wait> make_ring(int wake_fd) {
    char const *const wait = getenv("ORBELN_WAIT");
    if (wait && strcmp(wait, "poll") == 0)
        return nullptr;
    return Ring_wait::make(wake_fd);
}

} // namespace

struct Entrypoint::State {
    /* Held here and by every context managed here; those may outlive the entrypoint. */
    Signal_queue *const queue = new Signal_queue;

    Fault_point manage_fault;
    std::atomic<std::size_t> dispatches{0};

    /* Null where waits poll(2) the descriptors. */
    std::unique_ptr<Ring_wait> ring = make_ring(queue->wake_fd());

    Poll_window window{DEFAULT_POLL_MAX};
    Yield_pacing pacing;

    /*
     * Whether the last delivery was raised by another thread on this
     * thread's processor. Then the next wait does not poll: the raiser could
     * raise only while the poller gives the processor up, so polling would
     * hold back the raise it waits for; blocked, the wait is woken as soon
     * as the raise comes.
     */
    bool raiser_shares_processor = false;
    std::function<void(Wait_step)> observer;

    /* A descriptor and its handler, as the ring takes them too. */
    using Watch = Ring_wait::Watch;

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

    /* Dispatches by waits since the descriptors were last looked at, and whose turn is next. */
    unsigned turns_without_descriptors = 0;
    std::size_t next_watch = 0;

    State() = default;
    ~State() {
        /* The ring's armed read of the wake-up descriptor ends before the queue may close it. */
        ring.reset();
        queue->release();
    }

    State(State const &) = delete;
    State &operator=(State const &) = delete;

    /* Delivers one pending signal, with no lock held; false when none is pending. */
    bool dispatch_one() {
        Signal_queue::Delivery delivery;
        if (!queue->take(delivery))
            return false;
        /* Written on this thread alone: no locked instruction, which would wait for the queue's
         * stores. */
        dispatches.store(dispatches.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        delivery.dispatcher->dispatch(delivery.count);
        /* A raise on this thread says nothing of where other threads run. */
        if (delivery.raiser_cpu >= 0 && delivery.raiser != std::this_thread::get_id())
            raiser_shares_processor = delivery.raiser_cpu == sched_getcpu();
        return true;
    }

    void step(Wait_step reached) {
        if (observer)
            observer(reached);
    }

    /*
     * What polling the queue found. A descriptor readable at the first look
     * may have been so before the wait began (DESCRIPTOR); one found at a
     * later look turned readable while the wait polled (CAUGHT_DESCRIPTOR),
     * unless another thread ran here during a yield just before: then most
     * likely that thread made it readable (SHARED_DESCRIPTOR).
     */
    enum class Polled { NOTHING, SIGNAL, DESCRIPTOR, CAUGHT_DESCRIPTOR, SHARED_DESCRIPTOR };

    bool descriptor_ready() {
        if (ring)
            return ring->look();
        return !polled.empty() && ::poll(poll_fds.data() + 1, polled.size(), 0) > 0;
    }

    /*
     * Spins until a delivery is pending or `until` has come. Every
     * `LOOK_EVERY` it looks at the watched descriptors without blocking,
     * so that one that becomes readable meanwhile waits no longer than
     * that. At the pace of `pacing` it gives the processor up, so that a
     * raiser or a client that shares the processor gets to run while the
     * wait polls. After a yield that let another thread run, the
     * descriptors are looked at at once: that thread's request may be what
     * the wait waits for.
     */
    Polled poll_queue(Clock::time_point until) {
        step(Wait_step::POLLING);
        /* What was armed must be in the kernel for its completion to be seen by a load. */
        if (ring)
            ring->submit();
        Clock::time_point const start = Clock::now();
        Clock::time_point look_at = start + LOOK_EVERY;
        Clock::time_point yield_at = start + pacing.every();
        /* What a descriptor readable at the next look is. */
        Polled next_look = Polled::DESCRIPTOR;
        for (unsigned spins = 0; !queue->ready(); ++spins) {
            spin_pause();
            /* The clock costs more than a look at the queue: read it every few spins. */
            if (spins % CLOCK_EVERY != 0)
                continue;
            Clock::time_point const now = Clock::now();
            if (now >= until)
                return Polled::NOTHING;
            /* A look at the ring is a few loads; one through poll(2) is a system call. */
            if (!polled.empty() && (ring || now >= look_at)) {
                if (descriptor_ready())
                    return next_look;
                look_at = now + LOOK_EVERY;
                next_look = Polled::CAUGHT_DESCRIPTOR;
            }
            if (now >= yield_at) {
                sched_yield();
                Clock::time_point const after = Clock::now();
                bool const shared = pacing.yielded(after - now);
                yield_at = after + pacing.every();
                if (shared && descriptor_ready())
                    return Polled::SHARED_DESCRIPTOR;
            }
        }
        return Polled::SIGNAL;
    }

    /* Copies the watches and lays out the descriptors to poll: the wake-up one first. */
    void prepare_poll() {
        {
            std::lock_guard guard(watch_mutex);
            polled.assign(watches.begin(), watches.end());
        }
        if (ring) {
            ring->arm(polled);
            return;
        }
        poll_fds.clear();
        poll_fds.push_back(pollfd{queue->wake_fd(), POLLIN, 0});
        for (Watch const &watch : polled)
            poll_fds.push_back(pollfd{watch.fd, POLLIN, 0});
    }

    /*
     * Calls the handler of one readable descriptor among those polled, the
     * first at or after the one whose turn it is; false when none is readable.
     */
    bool serve_descriptor() {
        if (ring) {
            if (!ring->serve(next_watch))
                return false;
            turns_without_descriptors = 0;
            return true;
        }
        std::size_t const count = polled.size();
        for (std::size_t k = 0; k < count; ++k) {
            std::size_t const i = (next_watch + k) % count;
            if (poll_fds[i + 1].revents != 0) {
                next_watch = i + 1;
                turns_without_descriptors = 0;
                /* It may nest a wait that lays the vectors out anew: nothing reads them after. */
                polled[i].handler->handle_fd();
                return true;
            }
        }
        return false;
    }

    /* Serves a readable descriptor if signals have had their turns since the last look. */
    bool descriptors_turn() {
        if (polled.empty() || turns_without_descriptors < FAIR_TURNS)
            return false;
        turns_without_descriptors = 0;
        if (ring) {
            /* What was armed since the last submission is seen only once it is submitted. */
            ring->submit();
            return ring->look() && serve_descriptor();
        }
        int const ready = ::poll(poll_fds.data() + 1, polled.size(), 0);
        if (ready < 0 && errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "poll");
        return ready > 0 && serve_descriptor();
    }

    /*
     * The blocking part of a wait through the ring: one system call, which
     * also submits what was armed, until a raise, a descriptor or the
     * deadline.
     */
    bool block_in_ring(Clock::time_point start, Clock::time_point deadline, bool forever) {
        for (;;) {
            /* A completion taken earlier, or come since, is served without blocking. */
            if (ring->look() && serve_descriptor())
                return true;
            /* Declared blocked only with nothing pending; a delivery queued meanwhile is served. */
            if (!queue->block()) {
                if (dispatch_counted())
                    return true;
                continue;
            }
            step(Wait_step::BLOCKED);
            int wait_ms = -1;
            if (!forever) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
                wait_ms = left.count() > 0
                              ? static_cast<int>(std::min<long long>(left.count(), INT_MAX))
                              : 0;
            }
            int const result = ring->block(wait_ms);
            bool const woken = ring->take_wake();
            /* Also after a wake-up: one written late for an earlier wait leaves the flag set. */
            queue->unblock();
            Poll_window::Duration const waited = Clock::now() - start;
            if (woken && dispatch_counted()) {
                window.missed(Poll_window::Ending::SIGNAL, waited);
                return true;
            }
            if (serve_descriptor()) {
                window.missed(Poll_window::Ending::DESCRIPTOR, waited);
                return true;
            }
            if (result == -ETIME || (!forever && Clock::now() >= deadline)) {
                window.missed(Poll_window::Ending::TIMEOUT, waited);
                return false;
            }
            /* Interrupted, or woken for a signal dissolved since: wait on for the rest. */
        }
    }

    bool dispatch_turn() {
        if (!dispatch_one())
            return false;
        ++turns_without_descriptors;
        return true;
    }

    /*
     * Dispatches one signal; false when none is pending, or the ones pending
     * were dissolved. A raise claims its slot a moment before it fills it,
     * and this waits out that moment. The queue's count is read only when
     * nothing could be taken: it is in the raises' line.
     */
    bool dispatch_counted() {
        for (unsigned spins = 0;; ++spins) {
            if (dispatch_turn())
                return true;
            if (queue->pending() == 0)
                return false;
            /* The raise that claimed it lost its processor before it filled it in. */
            if (spins >= FILL_SPINS)
                sched_yield();
            else
                spin_pause();
        }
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
    State &state = *_state;
    Clock::time_point const start = Clock::now();
    bool const forever = timeout.count() < 0;
    Clock::time_point const deadline = forever ? Clock::time_point::max() : start + timeout;

    state.prepare_poll();
    if (state.descriptors_turn() || state.dispatch_turn())
        return true;

    /* Poll the queue for the window, within the timeout. */
    Poll_window::Duration const window = state.window.current();
    if (window > Poll_window::Duration::zero() && !state.raiser_shares_processor &&
        deadline > start) {
        Clock::time_point const until = deadline - start > window ? start + window : deadline;
        State::Polled const found = state.poll_queue(until);
        if (found == State::Polled::SIGNAL && state.dispatch_counted())
            return true;
        /*
         * A descriptor: the window learns how it came before the handler runs,
         * which may throw. One that polling held back from the thread that made
         * it readable shrinks it, as one that ended a blocked wait does.
         */
        if (found == State::Polled::CAUGHT_DESCRIPTOR)
            state.window.caught_descriptor();
        if (found == State::Polled::SHARED_DESCRIPTOR)
            state.window.missed(Poll_window::Ending::DESCRIPTOR, Clock::now() - start);
        bool const descriptor = found != State::Polled::NOTHING && found != State::Polled::SIGNAL;
        if (descriptor && state.serve_descriptor())
            return true;
        state.step(Wait_step::POLLED_IN_VAIN);
    }

    if (state.ring)
        return state.block_in_ring(start, deadline, forever);

    std::vector<pollfd> &fds = state.poll_fds;
    for (;;) {
        /* Declared blocked only with nothing pending; a delivery queued meanwhile is served. */
        if (!state.queue->block()) {
            if (state.dispatch_counted())
                return true;
            continue;
        }
        state.step(Wait_step::BLOCKED);

        /* With nothing else to watch, a wait for ever is a read of the wake-up descriptor. */
        if (forever && state.polled.empty()) {
            bool const read = state.queue->await_wake();
            int const error = errno;
            /* Also after a wake-up: one written late for an earlier wait leaves the flag set. */
            state.queue->unblock();
            if (!read) {
                if (error != EINTR)
                    throw std::system_error(error, std::generic_category(), "read");
                continue;
            }
            if (state.dispatch_counted()) {
                state.window.missed(Poll_window::Ending::SIGNAL, Clock::now() - start);
                return true;
            }
            continue;
        }

        int wait_ms = -1;
        if (!forever) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            wait_ms =
                left.count() > 0 ? static_cast<int>(std::min<long long>(left.count(), INT_MAX)) : 0;
        }
        int const ready = ::poll(fds.data(), fds.size(), wait_ms);
        int const error = errno;
        bool const woken = ready > 0 && fds[0].revents != 0;
        if (woken)
            state.queue->consume_wake();
        /* Also after a wake-up: one written late for an earlier wait leaves the flag set. */
        state.queue->unblock();
        if (ready < 0) {
            if (error == EINTR)
                continue;
            throw std::system_error(error, std::generic_category(), "poll");
        }

        /* Polling in vain: the window learns how this wait ended. */
        Poll_window::Duration const waited = Clock::now() - start;
        if (ready == 0) {
            state.window.missed(Poll_window::Ending::TIMEOUT, waited);
            return false;
        }
        if (woken && state.dispatch_counted()) {
            state.window.missed(Poll_window::Ending::SIGNAL, waited);
            return true;
        }
        if (state.serve_descriptor()) {
            state.window.missed(Poll_window::Ending::DESCRIPTOR, waited);
            return true;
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
    {
        std::lock_guard guard(_state->watch_mutex);
        std::erase_if(_state->watches, [fd](State::Watch const &watch) { return watch.fd == fd; });
    }
    if (_state->ring)
        _state->ring->forget(fd);
}

bool Entrypoint::reads_descriptors() const {
    return _state->ring != nullptr;
}

void Entrypoint::poll_max(std::chrono::microseconds max) {
    _state->window.limit(max);
}

std::chrono::microseconds Entrypoint::poll_max() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(_state->window.max());
}

std::size_t Entrypoint::wake_writes() const {
    return _state->queue->wake_writes();
}

void Entrypoint::observe_wait(std::function<void(Wait_step)> observer) {
    _state->observer = std::move(observer);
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
