#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

#include "capability_record.h"
#include "spinning_mutex.h"
#include <signal/signal_dispatcher_base.h>

/*
 * The entrypoint's side of the one object per managed context: the record
 * its capabilities refer to, plus the dispatcher and the queue's links. It is
 * made by `manage`; `dissolve` (or the context's or the entrypoint's
 * destruction) withdraws it, and it is freed by the record's lifetime rule
 * (capability_record.h).
 */
struct Orbeln::Signal_context::Registration : Orbeln::Native_capability::Record {
    /* The managed dispatcher; null once withdrawn. Guarded by the queue's mutex. */
    Signal_dispatcher_base *dispatcher;

    /*
     * Raises merged since the last delivery; non-zero exactly while queued.
     * It leaves zero and returns to it only under the queue's mutex; while
     * non-zero, a raise adds to it without the mutex.
     */
    std::atomic<unsigned> pending{0};

    /* Guarded by the queue's mutex. */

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
 * The pending deliveries of one entrypoint and the descriptor its wait blocks on.
 *
 * `submit`, `hold` and `release` may be called from any thread. Everything
 * else runs on the entrypoint's thread. Each operation is O(1) except
 * `detach_all`. The entrypoint and every object made by `attach` hold a
 * reference on the queue; the last `release` deletes it.
 *
 * A raise of a context that is already queued only adds to its count. A
 * raise that queues a context takes the mutex, and writes the wake-up
 * descriptor only if the wait has declared itself blocked (`block`) since the
 * last wake-up: a wait that is polling or dispatching finds the delivery on
 * its own, with no system call on either side.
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

    /* Readable once a raise has found the wait blocked; `unblock` consumes that. */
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

    /*
     * Takes the oldest pending delivery out of the queue; false when none is
     * pending. `unblocking`: in the same step it ends the blocked state of a
     * wait that was woken (as `unblock`).
     */
    bool take(Delivery &delivery, bool unblocking = false);

    /* Deliveries pending now; without the mutex, so a wait may poll it. */
    std::size_t pending() const { return _pending.load(std::memory_order_acquire); }

    std::size_t managed() const;

    /*
     * Declares the wait blocked unless a delivery is pending, in one step
     * under the mutex: every raise that queues a context afterwards writes
     * the wake-up descriptor. False, and nothing declared, when one is pending.
     */
    bool block();

    /*
     * Blocks in a read of the wake-up descriptor until a raise writes it, and
     * consumes that; false when a signal of the process interrupted it.
     */
    bool await_wake();

    /* Ends the blocked state of a wait that was not woken by a raise. */
    void unblock();

    /* Consumes the wake-up once a wait saw the descriptor readable. */
    void consume_wake();

    /* Writes of the wake-up descriptor made so far. */
    std::size_t wake_writes() const { return _wake_writes.load(std::memory_order_relaxed); }

private:
    ~Signal_queue();

    /* Queues the registration's delivery or merges into it; true when the wait needs waking. */
    bool _enqueue(Registration &registration, unsigned count);

    /* List operations: unlink, and insert right after the pending ones (the idle ones' front). */
    void _unlink(Registration &registration);
    void _insert_after_pending(Registration &registration);
    void _withdraw(Registration &registration);

    std::atomic<std::size_t> _holders{1};
    int const _wake_fd;
    std::atomic<std::size_t> _wake_writes{0};
    std::size_t _managed = 0;

    /*
     * What a raise that queues a context and the wait's `take` both touch,
     * in one cache line: the mutex, the list's two ends and the blocked flag.
     */
    alignas(64) mutable Spinning_mutex _mutex;

    /* The list of managed contexts, and the last of them with a delivery pending (or null). */
    Registration *_first = nullptr;
    Registration *_last_pending = nullptr;

    /* Guarded by the mutex: the wait is blocked, and no raise has written the descriptor since. */
    bool _blocked = false;

    alignas(64) std::atomic<std::size_t> _pending{0};
};

} // namespace Hosted
