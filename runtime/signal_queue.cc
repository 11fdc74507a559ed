#include "signal_queue.h"

#include <cerrno>
#include <cstdint>
#include <system_error>

#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "spin_pause.h"

namespace Hosted {

namespace {

using Registration = Signal_queue::Registration;

/* The largest count a delivery carries: one below the taken mark. */
constexpr unsigned MOST = ~0u - 1;

/* Spins waiting for another raise of the same context before the raise yields the processor. */
constexpr unsigned CLAIM_SPINS = 64;

/* Adds `count` to a count that stays at `MOST` instead of overflowing. */
unsigned saturated_sum(std::uint64_t now, unsigned count) {
    return count > MOST - now ? MOST : static_cast<unsigned>(now) + count;
}

/* A slot's word: the low 32 bits of its position and a count. */
constexpr std::uint64_t word_of(std::uint64_t position, std::uint32_t count) {
    return position << 32 | count;
}
constexpr std::uint32_t count_of(std::uint64_t word) {
    return static_cast<std::uint32_t>(word);
}
constexpr bool for_position(std::uint64_t word, std::uint64_t position) {
    return static_cast<std::uint32_t>(word >> 32) == static_cast<std::uint32_t>(position);
}

/* Whether position `a` comes before `b`. */
constexpr bool precedes(std::uint64_t a, std::uint64_t b) {
    return static_cast<std::int64_t>(a - b) < 0;
}

/* Fetches the cache line of `object` to be written, so that a later write costs no second trip. */
void prefetch_for_write(void const *object) {
    __builtin_prefetch(object, 1);
}

int create_wake_fd() {
    /* Blocking: it is read only once a raise has written it, or to wait for that. */
    int fd = ::eventfd(0, EFD_CLOEXEC);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
    return fd;
}

} // namespace

Signal_queue::Signal_queue() : _wake_fd(create_wake_fd()) {
    /* Each slot free for its position of the first lap: taken one lap before. */
    for (std::uint64_t i = 0; i < SLOTS; ++i)
        _ring[i].word.store(word_of(i - SLOTS, TAKEN), std::memory_order_relaxed);
}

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

    registration->next_managed = _first;
    if (_first)
        _first->prev = registration;
    _first = registration;
    _managed.store(_managed.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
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
    _managed.store(_managed.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
}

void Signal_queue::detach(Registration &registration) {
    _unlink(registration);
    Registration::of(*registration.dispatcher) = nullptr;

    /*     * From here on a raise finds it withdrawn. A delivery of it may still be
     * queued: one a raise is about to put in, one on the overflow list, or
     * one in a slot not yet taken (or about to be filled). `take` drops that one when it comes to
     * it and lets go of the registration then; the queue never drops what a slot or the list still
     * refers to.
     */
    std::uint64_t const was =
        registration.state.exchange(Registration::WITHDRAWN, std::memory_order_acq_rel);
    std::uint64_t const kind = Registration::kind(was);
    bool const queued = was == Registration::CLAIMING || kind == Registration::OVERFLOW ||
                        (kind == Registration::RING && !precedes(Registration::value(was), _head));
    if (queued)
        ++_withdrawn_queued;
    else
        registration.drop_managed();
}

/*
 * Only while a withdrawn delivery is queued does `take` read the context's
 * word: a withdrawn context has at most that one delivery queued.
 */
bool Signal_queue::_withdrawn(Registration &registration) {
    if (_withdrawn_queued == 0 ||
        registration.state.load(std::memory_order_acquire) != Registration::WITHDRAWN)
        return false;
    --_withdrawn_queued;
    registration.drop_managed();
    return true;
}

void Signal_queue::detach_all() {
    /* Dropping the managed share may free a registration, never the queue: the caller holds it. */
    while (_first)
        detach(*_first);

    /*
     * The queued ones are all withdrawn now; each comes out of the queue once
     * its raise has put it in, a matter of a few instructions of that thread.
     */
    while (_withdrawn_queued > 0) {
        Delivery delivery;
        if (!take(delivery))
            sched_yield();
    }
}

void Signal_queue::submit(Registration &registration, unsigned count) {
    if (count == 0)
        return;
    std::uint64_t state = registration.state.load(std::memory_order_acquire);
    for (unsigned spins = 0;; ++spins) {
        if (state == Registration::WITHDRAWN)
            return;
        std::uint64_t const kind = Registration::kind(state);
        if (kind == Registration::CLAIMING) {
            /* Another raise is queueing this context: merge into its delivery once it is in. */
            if (spins >= CLAIM_SPINS)
                sched_yield();
            else
                spin_pause();
            state = registration.state.load(std::memory_order_acquire);
            continue;
        }
        if (kind == Registration::OVERFLOW) {
            std::uint64_t const merged =
                Registration::overflowing(saturated_sum(Registration::value(state), count));
            if (registration.state.compare_exchange_weak(state, merged, std::memory_order_acq_rel,
                                                         std::memory_order_acquire))
                return;
            continue;
        }
        if (kind == Registration::RING && _merge(Registration::value(state), count))
            return;
        /* Idle, or its last delivery was taken: this raise queues a new one. */
        if (registration.state.compare_exchange_weak(state, Registration::CLAIMING,
                                                     std::memory_order_acq_rel,
                                                     std::memory_order_acquire)) {
            _queue(registration, count);
            return;
        }
    }
}

bool Signal_queue::_merge(std::uint64_t position, unsigned count) {
    /*
     * The slot this raise would fill next is in the line it writes anyway;
     * the word there in which the entrypoint notes what it took tells most
     * often that the last delivery is gone, without a look at its slot.
     */
    Slot const &next = _slot(_tail.load(std::memory_order_relaxed));
    prefetch_for_write(&next);
    if (precedes(position, next.taken_before.load(std::memory_order_acquire)))
        return false;
    Slot &slot = _slot(position);
    std::uint64_t word = slot.word.load(std::memory_order_relaxed);
    /* Named but not yet filled: the raise that claimed it is a few instructions from filling it. */
    for (unsigned spins = 0; word == word_of(position - SLOTS, TAKEN); ++spins) {
        if (spins >= CLAIM_SPINS)
            sched_yield();
        else
            spin_pause();
        word = slot.word.load(std::memory_order_relaxed);
    }
    /*
     * A slot taken, or filled for a later lap, means the delivery was taken.
     * acq_rel: release publishes what the raiser wrote before it to the take.
     */
    while (for_position(word, position) && count_of(word) != TAKEN) {
        if (slot.word.compare_exchange_weak(word,
                                            word_of(position, saturated_sum(count_of(word), count)),
                                            std::memory_order_acq_rel, std::memory_order_relaxed))
            return true;
    }
    return false;
}

void Signal_queue::_queue(Registration &registration, unsigned count) {
    /* Behind the contexts on the overflow list while there are any, so that order is kept. */
    if (_overflowed.load(std::memory_order_acquire) == 0 && _fill(registration, count)) {
        _wake();
        return;
    }

    _overflowed.fetch_add(1, std::memory_order_acq_rel);
    /* Withdrawn meanwhile: it goes on the list all the same, and `take` lets go of it there. */
    std::uint64_t claiming = Registration::CLAIMING;
    registration.state.compare_exchange_strong(claiming, Registration::overflowing(count),
                                               std::memory_order_acq_rel,
                                               std::memory_order_relaxed);
    Queue_link *first = _overflow.load(std::memory_order_relaxed);
    do {
        registration.next.store(first, std::memory_order_relaxed);
    } while (!_overflow.compare_exchange_weak(first, &registration, std::memory_order_seq_cst,
                                              std::memory_order_relaxed));
    _wake();
}

bool Signal_queue::_fill(Registration &registration, unsigned count) {
    std::uint64_t position = _tail.load(std::memory_order_relaxed);
    for (;;) {
        Slot &slot = _slot(position);
        prefetch_for_write(&slot);
        /* acquire: the entrypoint has read the slot of the lap before once it took it. */
        std::uint64_t const word = slot.word.load(std::memory_order_acquire);
        if (word != word_of(position - SLOTS, TAKEN)) {
            /* Untaken since the lap before: every slot is in use. */
            if (for_position(word, position - SLOTS))
                return false;
            /* Filled for this position: another raise took it and the tail moved on. */
            position = _tail.load(std::memory_order_relaxed);
            continue;
        }
        if (_tail.compare_exchange_weak(position, position + 1, std::memory_order_relaxed,
                                        std::memory_order_relaxed))
            break;
    } /*
       * The position is this raise's alone. It is named in the context's word
       * before the slot is filled, so that a withdrawal knows whether the
       * delivery is still to be taken (a raise that merges waits for the fill);
       * withdrawn meanwhile, the slot is filled all the same and `take` drops
       * it. Then the context is not touched again. The fill is sequentially
       * consistent, as one side of the handshake with `block`: either the wait
       * sees this slot filled, or `_wake` sees the wait blocked.
       */
    std::uint64_t claiming = Registration::CLAIMING;
    registration.state.compare_exchange_strong(claiming, Registration::in_ring(position),
                                               std::memory_order_release,
                                               std::memory_order_relaxed);
    Slot &slot = _slot(position);
    slot.registration = &registration;
    slot.dispatcher = registration.dispatcher;
    slot.raiser = std::this_thread::get_id();
    slot.raiser_cpu = sched_getcpu();
    slot.word.exchange(word_of(position, count), std::memory_order_seq_cst);
    return true;
}

void Signal_queue::_wake() {
    if (!_blocked.load(std::memory_order_seq_cst) ||
        !_blocked.exchange(false, std::memory_order_seq_cst))
        return;
    _wake_writes.fetch_add(1, std::memory_order_relaxed);
    std::uint64_t const one = 1;
    [[maybe_unused]] ssize_t written = ::write(_wake_fd, &one, sizeof(one));
}

bool Signal_queue::take(Delivery &delivery) {
    for (;;) {
        Registration *registration;
        Orbeln::Signal_dispatcher_base *dispatcher;
        unsigned count;
        std::thread::id raiser;
        int raiser_cpu = -1;
        Slot &slot = _slot(_head);
        std::uint64_t const word = slot.word.load(std::memory_order_acquire);
        if (for_position(word, _head) && count_of(word) != TAKEN) {
            /* Read before the slot is freed for the lap after. */
            registration = slot.registration;
            dispatcher = slot.dispatcher;
            raiser = slot.raiser;
            raiser_cpu = slot.raiser_cpu;
            /* acq_rel: acquires what the merged raises published; frees the slot. */
            count = count_of(slot.word.exchange(word_of(_head, TAKEN), std::memory_order_acq_rel));
            ++_head;
            _slot(_head).taken_before.store(_head, std::memory_order_release);
        } else if (!_take_overflowed(registration, count)) {
            return false;
        } else {
            dispatcher = registration->dispatcher;
        }
        if (_withdrawn(*registration))
            continue;
        delivery = Delivery{dispatcher, count, raiser, raiser_cpu};
        return true;
    }
}

bool Signal_queue::_take_overflowed(Registration *&registration, unsigned &count) {
    if (_overflow_taken.empty()) {
        /* Newest first on the list, so the oldest ends up last, where it is taken from. */
        Queue_link *link = _overflow.exchange(nullptr, std::memory_order_acquire);
        for (; link; link = link->next.load(std::memory_order_relaxed))
            _overflow_taken.push_back(static_cast<Registration *>(link));
        if (_overflow_taken.empty())
            return false;
    }
    registration = _overflow_taken.back();
    _overflow_taken.pop_back();

    /* Idle from here on: the next raise queues it again. Withdrawn: left so. */
    std::uint64_t state = registration->state.load(std::memory_order_acquire);
    while (state != Registration::WITHDRAWN &&
           !registration->state.compare_exchange_weak(
               state, Registration::IDLE, std::memory_order_acq_rel, std::memory_order_acquire)) {
    }
    count =
        state == Registration::WITHDRAWN ? 0 : static_cast<unsigned>(Registration::value(state));
    _overflowed.fetch_sub(1, std::memory_order_acq_rel);
    return true;
}

bool Signal_queue::_ready(std::memory_order order) {
    Slot &slot = _slot(_head);
    std::uint64_t const word = slot.word.load(order);
    return (for_position(word, _head) && count_of(word) != TAKEN) || !_overflow_taken.empty() ||
           _overflow.load(order) != nullptr;
}

bool Signal_queue::ready() {
    /* Polled: fetched to be written, so that the take that follows costs no second trip. */
    prefetch_for_write(&_slot(_head));
    return _ready(std::memory_order_acquire);
}

std::size_t Signal_queue::pending() const {
    return static_cast<std::size_t>(_tail.load(std::memory_order_acquire) - _head) +
           _overflowed.load(std::memory_order_acquire);
}

std::size_t Signal_queue::managed() const {
    return _managed.load(std::memory_order_relaxed);
}

bool Signal_queue::block() {
    _blocked.store(true, std::memory_order_seq_cst);
    if (!_ready(std::memory_order_seq_cst))
        return true;
    _blocked.store(false, std::memory_order_relaxed);
    return false;
}

bool Signal_queue::await_wake() {
    std::uint64_t value;
    return ::read(_wake_fd, &value, sizeof(value)) == sizeof(value);
}

void Signal_queue::unblock() {
    _blocked.store(false, std::memory_order_relaxed);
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
