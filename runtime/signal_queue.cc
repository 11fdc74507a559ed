#include "signal_queue.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <system_error>

#include <sys/eventfd.h>
#include <unistd.h>

namespace Hosted {

namespace {

int create_wake_fd() {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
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

Signal_queue::Registration &Signal_queue::attach(Orbeln::Signal_dispatcher_base &dispatcher) {
    Registration *registration = new Registration(*this, dispatcher);

    std::lock_guard guard(_mutex);
    _insert_after_pending(*registration);
    ++_managed;
    Registration::of(dispatcher) = registration;
    return *registration;
}

void Signal_queue::_unlink(Registration &registration) {
    if (registration.prev)
        registration.prev->next = registration.next;
    else
        _first = registration.next;
    if (registration.next)
        registration.next->prev = registration.prev;
    registration.prev = registration.next = nullptr;
}

void Signal_queue::_insert_after_pending(Registration &registration) {
    Registration *const before = _last_pending;
    Registration *const after = before ? before->next : _first;
    registration.prev = before;
    registration.next = after;
    if (before)
        before->next = &registration;
    else
        _first = &registration;
    if (after)
        after->prev = &registration;
}

void Signal_queue::_withdraw(Registration &registration) {
    if (registration.pending != 0) {
        /* The pending ones lead the list, so the one before the last of them is pending too. */
        if (_last_pending == &registration)
            _last_pending = registration.prev;
        registration.pending = 0;
        --_pending;
    }
    _unlink(registration);
    --_managed;

    Registration::of(*registration.dispatcher) = nullptr;
    registration.dispatcher = nullptr;
}

void Signal_queue::detach(Registration &registration) {
    {
        std::lock_guard guard(_mutex);
        _withdraw(registration);
    }
    registration.drop_managed();
}

void Signal_queue::detach_all() {
    std::lock_guard guard(_mutex);
    /* Dropping the managed share may free a registration, never the queue: the caller holds it. */
    while (Registration *registration = _first) {
        _withdraw(*registration);
        registration->drop_managed();
    }
}

void Signal_queue::submit(Registration &registration, unsigned count) {
    if (count == 0)
        return;

    if (_enqueue(registration, count)) {
        /*
         * Written after the mutex is released, so the woken entrypoint does
         * not block on it. A wait that consumes the wake-up before this write
         * lands still finds the delivery, because every wait takes what is
         * queued before it polls; the late write only wakes it once more.
         */
        std::uint64_t const one = 1;
        [[maybe_unused]] ssize_t written = ::write(_wake_fd, &one, sizeof(one));
    }
}

bool Signal_queue::_enqueue(Registration &registration, unsigned count) {
    std::lock_guard guard(_mutex);
    if (registration.dispatcher == nullptr)
        return false;

    bool const queued = registration.pending != 0;
    /* A count that would overflow stays at the largest one. */
    registration.pending =
        count > UINT_MAX - registration.pending ? UINT_MAX : registration.pending + count;
    if (!queued) {
        /* From among the idle ones to the end of the pending ones. */
        _unlink(registration);
        _insert_after_pending(registration);
        _last_pending = &registration;
        ++_pending;
    }

    if (_wake_signalled)
        return false;
    _wake_signalled = true;
    return true;
}

bool Signal_queue::take(Delivery &delivery) {
    std::lock_guard guard(_mutex);
    if (_last_pending == nullptr)
        return false;

    /* The oldest pending one leads the list; it joins the idle ones. */
    Registration &registration = *_first;
    delivery = Delivery{registration.dispatcher, registration.pending};
    registration.pending = 0;
    --_pending;
    if (_last_pending == &registration) {
        _last_pending = nullptr;
    } else {
        _unlink(registration);
        _insert_after_pending(registration);
    }
    return true;
}

std::size_t Signal_queue::pending() const {
    std::lock_guard guard(_mutex);
    return _pending;
}

std::size_t Signal_queue::managed() const {
    std::lock_guard guard(_mutex);
    return _managed;
}

void Signal_queue::clear_wake() {
    std::lock_guard guard(_mutex);
    /* Read even when no wake-up is signalled: a late write may have landed since. */
    std::uint64_t value;
    [[maybe_unused]] ssize_t got = ::read(_wake_fd, &value, sizeof(value));
    _wake_signalled = false;
}

} // namespace Hosted
