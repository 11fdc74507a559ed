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

void Signal_queue::attach(Orbeln::Signal_dispatcher_base &dispatcher, Record &record) {
    Registration *registration = new Registration(*this, dispatcher, record);

    std::lock_guard guard(_mutex);
    registration->next_managed = _first_managed;
    if (_first_managed)
        _first_managed->prev_managed = registration;
    _first_managed = registration;
    ++_managed;
    record.registration = registration;
    Registration::of(dispatcher) = registration;
}

void Signal_queue::_unlink_pending(Registration &registration) {
    if (registration.prev_pending)
        registration.prev_pending->next_pending = registration.next_pending;
    else
        _first_pending = registration.next_pending;
    if (registration.next_pending)
        registration.next_pending->prev_pending = registration.prev_pending;
    else
        _last_pending = registration.prev_pending;

    registration.prev_pending = registration.next_pending = nullptr;
    registration.queued = false;
    --_pending;
}

void Signal_queue::_withdraw(Registration &registration) {
    if (registration.queued)
        _unlink_pending(registration);

    if (registration.prev_managed)
        registration.prev_managed->next_managed = registration.next_managed;
    else
        _first_managed = registration.next_managed;
    if (registration.next_managed)
        registration.next_managed->prev_managed = registration.prev_managed;
    --_managed;

    if (registration.record)
        registration.record->registration = nullptr;
    Registration::of(registration.dispatcher) = nullptr;
}

void Signal_queue::detach(Registration &registration) {
    {
        std::lock_guard guard(_mutex);
        _withdraw(registration);
    }
    delete &registration;
}

void Signal_queue::detach_all() {
    std::lock_guard guard(_mutex);
    while (Registration *registration = _first_managed) {
        _withdraw(*registration);
        delete registration;
    }
}

void Signal_queue::submit(Record &record, unsigned count) {
    if (count == 0)
        return;

    if (_enqueue(record, count)) {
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

bool Signal_queue::_enqueue(Record &record, unsigned count) {
    std::lock_guard guard(_mutex);
    Registration *registration = record.registration;
    if (registration == nullptr)
        return false;

    /* A count that would overflow stays at the largest one. */
    registration->pending =
        count > UINT_MAX - registration->pending ? UINT_MAX : registration->pending + count;
    if (!registration->queued) {
        registration->queued = true;
        registration->prev_pending = _last_pending;
        if (_last_pending)
            _last_pending->next_pending = registration;
        else
            _first_pending = registration;
        _last_pending = registration;
        ++_pending;
    }

    if (_wake_signalled)
        return false;
    _wake_signalled = true;
    return true;
}

void Signal_queue::forget(Record &record) {
    std::lock_guard guard(_mutex);
    if (record.registration)
        record.registration->record = nullptr;
}

bool Signal_queue::take(Delivery &delivery) {
    std::lock_guard guard(_mutex);
    Registration *registration = _first_pending;
    if (registration == nullptr)
        return false;

    _unlink_pending(*registration);
    delivery = Delivery{&registration->dispatcher, registration->pending};
    registration->pending = 0;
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
