#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

#include "capability_record.h"
#include <signal/signal_dispatcher_base.h>

/*
 * The entrypoint's side of the one object per managed context: the record
 * its capabilities refer to, plus the dispatcher and the queue's links. It is
 * made by `manage`; `dissolve` (or the context's or the entrypoint's
 * destruction) withdraws it, and it is freed by the record's lifetime rule
 * (capability_record.h).
 */
struct Orbeln::Signal_context::Registration : Orbeln::Native_capability::Record {
    /* Everything below is guarded by the queue's mutex. */

    /* The managed dispatcher; null once withdrawn. */
    Signal_dispatcher_base *dispatcher;

    /* Raises merged since the last delivery; non-zero exactly while queued. */
    unsigned pending = 0;

    /*
     * Links in the queue's one list of managed contexts: those with a delivery
     * pending come first, oldest first, the rest after them in no order.
     */
    Registration *prev = nullptr;
    Registration *next = nullptr;

    Registration(Hosted::Signal_queue &queue, Signal_dispatcher_base &dispatcher)
        : Record(queue), dispatcher(&dispatcher) {}

    /* The context's slot for its registration: null while unregistered. */
    static Registration *&of(Signal_context &context) { return context._registration; }

    /* The registration a capability's record is part of. */
    static Registration &of(Native_capability::Record &record) {
        return static_cast<Registration &>(record);
    }
};

/*
 * One block per managed context, capability and registration in one: six
 * words, so that an open file's handle and its context stay within 256 bytes.
 */
static_assert(sizeof(Orbeln::Signal_context::Registration) <= 6 * sizeof(void *));

namespace Hosted {

/*
 * The pending deliveries of one entrypoint and the descriptor its wait polls.
 *
 * `submit`, `hold` and `release` may be called from any thread. Everything
 * else runs on the entrypoint's thread. Each operation is O(1) except
 * `detach_all`. The entrypoint and every object made by `attach` hold a
 * reference on the queue; the last `release` deletes it.
 */
class Signal_queue {
public:
    using Registration = Orbeln::Signal_context::Registration;

    /* Held once, by its creator. Throws std::system_error when no eventfd can be created. */
    Signal_queue();

    Signal_queue(Signal_queue const &) = delete;
    Signal_queue &operator=(Signal_queue const &) = delete;

    void hold();
    void release();

    /* Readable while a raise has arrived since the last `clear_wake`. */
    int wake_fd() const { return _wake_fd; }

    /*
     * Registers `dispatcher` and stores the new registration in the context.
     * The registration carries one capability reference for the caller to adopt.
     */
    Registration &attach(Orbeln::Signal_dispatcher_base &dispatcher);

    /* Withdraws `registration`, clears the context's slot and drops the managed share. */
    void detach(Registration &registration);

    /* Detaches every registration; no raise is delivered afterwards. */
    void detach_all();

    /* Adds `count` raises to the registration's dispatcher, if it is still managed. */
    void submit(Registration &registration, unsigned count);

    struct Delivery {
        Orbeln::Signal_dispatcher_base *dispatcher;
        unsigned count;
    };

    /* Takes the oldest pending delivery out of the queue; false when none is pending. */
    bool take(Delivery &delivery);

    /* Deliveries pending now. */
    std::size_t pending() const;

    std::size_t managed() const;

    /* Consumes the wake-up, so that the next wait blocks until the next raise. */
    void clear_wake();

private:
    ~Signal_queue();

    /* Merges the raises into the registration's delivery; true when the wait needs waking. */
    bool _enqueue(Registration &registration, unsigned count);

    /* List operations: unlink, and insert right after the pending ones (the idle ones' front). */
    void _unlink(Registration &registration);
    void _insert_after_pending(Registration &registration);
    void _withdraw(Registration &registration);

    std::atomic<std::size_t> _holders{1};

    mutable std::mutex _mutex;
    int const _wake_fd;
    bool _wake_signalled = false;

    /* The list of managed contexts, and the last of them with a delivery pending (or null). */
    Registration *_first = nullptr;
    Registration *_last_pending = nullptr;
    std::size_t _pending = 0;
    std::size_t _managed = 0;
};

} // namespace Hosted
