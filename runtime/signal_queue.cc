#include "signal_queue.h"

#include <cerrno>
#include <cstdint>
#include <system_error>

#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace Hosted {

namespace {

using Registration = Signal_queue::Registration;

/* The largest count a delivery carries: one below the withdrawn mark. */
constexpr unsigned MOST = Registration::WITHDRAWN - 1;

/* Adds `count` to a count that stays at `MOST` instead of overflowing. */
unsigned saturated_sum(unsigned now, unsigned count) {
    return count > MOST - now ? MOST : now + count;
}

int create_wake_fd() {
    /* Blocking: it is read only once a raise has written it, or to wait for that. */
    int fd = ::eventfd(0, EFD_CLOEXEC);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
    return fd;
}

} // namespace

Signal_queue::Signal_queue() : _wake_fd(create_wake_fd()) {}

Signal_queue::~Signal_queue() {
    ::close(_wake_fd);
}

void Signal_queue::hold() {
    _holders.fetch_add(1, std::memory_order_relaxed);
}

void Signal_queue::release() {
    if (_holders.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

Registration &Signal_queue::attach(Orbeln::Signal_dispatcher_base &dispatcher) {
    Registration *registration = new Registration(*this, dispatcher);

    std::lock_guard guard(_managed_mutex);
    registration->next_managed = _first;
    if (_first)
        _first->prev = registration;
    _first = registration;
    ++_managed;
    Registration::of(dispatcher) = registration;
    return *registration;
}

void Signal_queue::_unlink(Registration &registration) {
    if (registration.prev)
        registration.prev->next_managed = registration.next_managed;
    else
        _first = registration.next_managed;
    if (registration.next_managed)
        registration.next_managed->prev = registration.prev;
    registration.prev = registration.next_managed = nullptr;
    --_managed;
}

void Signal_queue::detach(Registration &registration) {
    {
        std::lock_guard guard(_managed_mutex);
        _unlink(registration);
        Registration::of(*registration.dispatcher) = nullptr;
    }
    registration.dispatcher = nullptr;

    /*
     * From here on a raise finds it withdrawn. Non-zero before: it is queued,
     * or its raise is about to link it, and `take` lets go of it when it
     * comes out; the queue never drops a node it still links.
     */
    if (registration.pending.exchange(Registration::WITHDRAWN, std::memory_order_acq_rel) != 0)
        ++_withdrawn_queued;
    else
        registration.drop_managed();
}

void Signal_queue::_let_go(Registration &registration) {
    --_withdrawn_queued;
    registration.drop_managed();
}

void Signal_queue::detach_all() {
    /* Dropping the managed share may free a registration, never the queue: the caller holds it. */
    for (;;) {
        Registration *registration;
        {
            std::lock_guard guard(_managed_mutex);
            registration = _first;
        }
        if (registration == nullptr)
            break;
        detach(*registration);
    }

    /*
     * The queued ones are all withdrawn now; each comes out of the queue once
     * its raise has linked it, a matter of a few instructions of that thread.
     */
    while (_withdrawn_queued > 0) {
        Delivery delivery;
        if (!take(delivery))
            sched_yield();
    }
}

void Signal_queue::_push(Queue_link &link) {
    link.next.store(nullptr, std::memory_order_relaxed);
    /*
     * acq_rel: the exchange publishes the cleared link to the raise that links
     * behind this one, and takes over the previous node's from the raise that
     * linked it. The release store of the link publishes the node to `take`.
     */
    Queue_link *const previous = _tail.exchange(&link, std::memory_order_acq_rel);
    previous->next.store(&link, std::memory_order_release);
}

Registration *Signal_queue::_pop() {
    Queue_link *head = _head;
    Queue_link *next = head->next.load(std::memory_order_acquire);
    if (head == &_stub) {
        if (next == nullptr)
            return nullptr;
        _head = head = next;
        next = next->next.load(std::memory_order_acquire);
    }
    if (next == nullptr) {
        /* A raise has taken the tail and not yet linked its node behind this one. */
        if (head != _tail.load(std::memory_order_acquire))
            return nullptr;
        /* The last node: the stub goes behind it, so that it can leave. */
        _push(_stub);
        next = head->next.load(std::memory_order_acquire);
        if (next == nullptr)
            return nullptr;
    }
    _head = next;
    return static_cast<Registration *>(head);
}

void Signal_queue::submit(Registration &registration, unsigned count) {
    if (count == 0)
        return;
    /*
     * acq_rel: release publishes what the raiser wrote before it to the
     * delivery's exchange; acquire, when it finds zero, orders the queueing
     * below after the entrypoint's last look at the node's link. The first
     * attempt guesses zero, the likeliest value where raises are spaced: it
     * takes the line in one transfer, where a load first would fetch it
     * shared and then again to own it.
     */
    unsigned now = 0;
    while (!registration.pending.compare_exchange_weak(
        now, saturated_sum(now, count), std::memory_order_acq_rel, std::memory_order_relaxed)) {
        if (now == Registration::WITHDRAWN)
            return;
    }
    /* Already queued: the delivery that will carry it is on its way, and the wait knows it. */
    if (now != 0)
        return;

    /*
     * Counted before it is linked, so that the count never falls below the
     * nodes `take` can find, and with the blocked flag cleared in the same
     * step. The wait declares itself blocked only by a step on this same word
     * that finds the count zero (`block`): the two are ordered one way or the
     * other, so either that finds this delivery counted, or this finds the
     * flag and writes the descriptor. Sequentially consistent, as a handshake.
     * Guessing a polling wait with nothing pending, as above.
     */
    std::size_t state = 0;
    while (!_state.compare_exchange_weak(state, (state + PENDING_ONE) & ~BLOCKED,
                                         std::memory_order_seq_cst, std::memory_order_relaxed)) {
    }
    _push(registration);

    if ((state & BLOCKED) != 0) {
        /* Written once the node is linked, so that the woken wait finds it. */
        _wake_writes.fetch_add(1, std::memory_order_relaxed);
        std::uint64_t const one = 1;
        [[maybe_unused]] ssize_t written = ::write(_wake_fd, &one, sizeof(one));
    }
}

bool Signal_queue::take(Delivery &delivery) {
    while (Registration *registration = _pop()) {
        _state.fetch_sub(PENDING_ONE, std::memory_order_relaxed);
        /* Only this thread withdraws, so it stays what this load finds until the exchange. */
        if (registration->pending.load(std::memory_order_relaxed) == Registration::WITHDRAWN) {
            _let_go(*registration);
            continue;
        }
        /* acq_rel: acquires what the raises published; releases the node to the next raise. */
        delivery = Delivery{registration->dispatcher,
                            registration->pending.exchange(0, std::memory_order_acq_rel)};
        return true;
    }
    return false;
}

std::size_t Signal_queue::managed() const {
    std::lock_guard guard(_managed_mutex);
    return _managed;
}

bool Signal_queue::block() {
    std::size_t state = _state.load(std::memory_order_relaxed);
    do {
        if (state >= PENDING_ONE)
            return false;
    } while (!_state.compare_exchange_weak(state, state | BLOCKED, std::memory_order_seq_cst,
                                           std::memory_order_relaxed));
    return true;
}

bool Signal_queue::await_wake() {
    std::uint64_t value;
    return ::read(_wake_fd, &value, sizeof(value)) == sizeof(value);
}

void Signal_queue::unblock() {
    _state.fetch_and(~BLOCKED, std::memory_order_relaxed);
}

/*
 * A raise that found the wait blocked may write only after this read; the
 * descriptor then stays readable and the next blocked wait returns at once,
 * finds nothing or the next delivery, and blocks again.
 */
void Signal_queue::consume_wake() {
    std::uint64_t value;
    [[maybe_unused]] ssize_t got = ::read(_wake_fd, &value, sizeof(value));
}

} // namespace Hosted
