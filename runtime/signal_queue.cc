#include "signal_queue.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <system_error>

#include <sys/eventfd.h>
#include <unistd.h>

namespace Hosted {

namespace {

/* Adds `count` to a count that stays at the largest one instead of overflowing. */
unsigned saturated_sum(unsigned now, unsigned count) {
    return count > UINT_MAX - now ? UINT_MAX : now + count;
}

/* Adds `count` to `pending` unless it is zero; false, and nothing added, when it is. */
bool add_to_pending(std::atomic<unsigned> &pending, unsigned count) {
    unsigned now = pending.load(std::memory_order_relaxed);
    while (now != 0) {
        if (pending.compare_exchange_weak(now, saturated_sum(now, count), std::memory_order_release,
                                          std::memory_order_relaxed))
            return true;
    }
    return false;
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
    if (registration.pending.exchange(0, std::memory_order_relaxed) != 0) {
        /* The pending ones lead the list, so the one before the last of them is pending too. */
        if (_last_pending == &registration)
            _last_pending = registration.prev;
        _pending.fetch_sub(1, std::memory_order_relaxed);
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
    /* Already queued: the delivery that will carry it is on its way, and the wait knows it. */
    if (add_to_pending(registration.pending, count))
        return;

    if (_enqueue(registration, count)) {
        /* Written after the mutex is released, so the woken entrypoint does not block on it. */
        _wake_writes.fetch_add(1, std::memory_order_relaxed);
        std::uint64_t const one = 1;
        [[maybe_unused]] ssize_t written = ::write(_wake_fd, &one, sizeof(one));
    }
}

bool Signal_queue::_enqueue(Registration &registration, unsigned count) {
    std::lock_guard guard(_mutex);
    if (registration.dispatcher == nullptr)
        return false;
    /* Queued by another raise since the first look. */
    if (add_to_pending(registration.pending, count))
        return false;

    registration.pending.store(count, std::memory_order_release);
    /* From among the idle ones to the end of the pending ones. */
    _unlink(registration);
    _insert_after_pending(registration);
    _last_pending = &registration;
    _pending.fetch_add(1, std::memory_order_release);

    bool const wake = _blocked;
    _blocked = false;
    return wake;
}

bool Signal_queue::take(Delivery &delivery, bool unblocking) {
    std::lock_guard guard(_mutex);
    if (unblocking)
        _blocked = false;
    if (_last_pending == nullptr)
        return false;

    /* The oldest pending one leads the list; it joins the idle ones. */
    Registration &registration = *_first;
    delivery = Delivery{registration.dispatcher,
                        registration.pending.exchange(0, std::memory_order_acquire)};
    _pending.fetch_sub(1, std::memory_order_relaxed);
    if (_last_pending == &registration) {
        _last_pending = nullptr;
    } else {
        _unlink(registration);
        _insert_after_pending(registration);
    }
    return true;
}

std::size_t Signal_queue::managed() const {
    std::lock_guard guard(_mutex);
    return _managed;
}

bool Signal_queue::block() {
    std::lock_guard guard(_mutex);
    if (_last_pending != nullptr)
        return false;
    _blocked = true;
    return true;
}

bool Signal_queue::await_wake() {
    std::uint64_t value;
    return ::read(_wake_fd, &value, sizeof(value)) == sizeof(value);
}

void Signal_queue::unblock() {
    std::lock_guard guard(_mutex);
    _blocked = false;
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
