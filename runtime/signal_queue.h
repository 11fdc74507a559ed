#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

#include "capability_record.h"
#include <signal/signal_dispatcher_base.h>

namespace Hosted {

/* A node of the queue of pending deliveries: the queue's stub, or a registration. */
struct Queue_link {
    std::atomic<Queue_link *> next{nullptr};
};

} // namespace Hosted

/*
 * The entrypoint's side of the one object per managed context: the record
 * its capabilities refer to, plus the dispatcher and the queue's link. It is
 * made by `manage`; `dissolve` (or the context's or the entrypoint's
 * destruction) withdraws it, and it is freed by the record's lifetime rule
 * (capability_record.h), but not before the queue has let go of it.
 */
struct Orbeln::Signal_context::Registration : Orbeln::Native_capability::Record,
                                              Hosted::Queue_link {
    /* `pending` of a withdrawn registration: a raise finds it and does nothing. */
    static constexpr unsigned WITHDRAWN = ~0u;

    /*
     * Raises merged since the last delivery; non-zero exactly while queued
     * (or about to be, by the raise that made it leave zero), `WITHDRAWN`
     * for good once withdrawn. A raise that takes it from zero queues the
     * registration; only the entrypoint's `take` returns it to zero. Next to
     * the queue's link, so that both are in one cache line wherever the
     * block starts.
     */
    std::atomic<unsigned> pending{0};

    /* The managed dispatcher; null once withdrawn. Read and written on the entrypoint's thread. */
    Signal_dispatcher_base *dispatcher;

    /* Links in the queue's list of managed registrations; guarded by its managed mutex. */
    Registration *prev = nullptr;
    Registration *next_managed = nullptr;

    Registration(Hosted::Signal_queue &queue, Signal_dispatcher_base &dispatcher)
        : Record(queue), dispatcher(&dispatcher) {}

    /* The context's slot for its registration: null while unregistered. */
    static Registration *&of(Signal_context &context) { return context._registration; }

    /* The registration a capability's record is part of. */
    static Registration &of(Native_capability::Record &record) {
        return static_cast<Registration &>(record);
    }
};

/* One block per managed context, capability and registration in one, within a cache line. */
static_assert(sizeof(Orbeln::Signal_context::Registration) <= 64);

namespace Hosted {

/*
 * The pending deliveries of one entrypoint and the descriptor its wait blocks on.
 *
 * `submit`, `hold`, `release` and `managed` may be called from any thread;
 * `attach` too, but everything else runs on the entrypoint's thread. Each
 * operation is O(1) except `detach_all`. The entrypoint
 * and every object made by `attach` hold a reference on the queue; the last
 * `release` deletes it.
 *
 * The pending deliveries are an intrusive queue of registrations with many
 * producers (the raises) and one consumer (the entrypoint), without a lock. A
 * raise of a context that is already queued only adds to its count. A raise
 * that queues one first adds it to the pending count, in the same word as
 * the wait's "blocked" flag, then exchanges the queue's tail and links the
 * registration behind the previous one; it writes the wake-up descriptor
 * only if that flag was set: a wait that is polling or dispatching finds the
 * delivery on its own, with no system call on either side.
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

    /* Readable once a raise has found the wait blocked, until `await_wake` or `consume_wake`. */
    int wake_fd() const { return _wake_fd; }

    /*
     * Registers `dispatcher` and stores the new registration in the context.
     * The registration carries one capability reference for the caller to adopt.
     */
    Registration &attach(Orbeln::Signal_dispatcher_base &dispatcher);

    /*
     * Withdraws `registration`, clears the context's slot and drops the managed
     * share, or leaves that to `take` while the registration is still queued.
     */
    void detach(Registration &registration);

    /* Detaches every registration and lets go of the queued ones; no raise is delivered after. */
    void detach_all();

    /* Adds `count` raises to the registration's dispatcher, if it is still managed. */
    void submit(Registration &registration, unsigned count);

    struct Delivery {
        Orbeln::Signal_dispatcher_base *dispatcher;
        unsigned count;
    };

    /*
     * Takes the oldest pending delivery out of the queue; false when none is
     * pending, or when the only ones pending are still being linked by their raises.
     */
    bool take(Delivery &delivery);

    /* Deliveries pending now, withdrawn ones among them; a wait may poll it. */
    std::size_t pending() const { return _state.load(std::memory_order_acquire) / PENDING_ONE; }

    std::size_t managed() const;

    /*
     * Declares the wait blocked unless a delivery is pending, in one atomic
     * step: the next raise that queues a context writes the wake-up
     * descriptor. False, and nothing declared, when one is pending.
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

    /* `_state`: the wait's blocked flag, and the pending count in units of `PENDING_ONE`. */
    static constexpr std::size_t BLOCKED = 1;
    static constexpr std::size_t PENDING_ONE = 2;

    /* Links a registration whose count the caller took from zero behind the queue's tail. */
    void _push(Queue_link &link);

    /* The oldest linked node's registration, out of the queue; null when none is linked. */
    Registration *_pop();

    /* Takes the registration out of the managed list; with the managed mutex held. */
    void _unlink(Registration &registration);

    /* Drops the managed share of a registration that left the queue withdrawn. */
    void _let_go(Registration &registration);

    std::atomic<std::size_t> _holders{1};
    int const _wake_fd;
    std::atomic<std::size_t> _wake_writes{0};

    /* The list of managed registrations and its length; guarded by the mutex. */
    mutable std::mutex _managed_mutex;
    Registration *_first = nullptr;
    std::size_t _managed = 0;

    /* The entrypoint's: the oldest node, and withdrawn registrations still queued. */
    Queue_link *_head = &_stub;
    std::size_t _withdrawn_queued = 0;

    /*
     * What a raise that queues a context writes, in one cache line: the tail,
     * the stub (the tail's node whenever the queue ran empty) and the state
     * word, which the polling wait reads.
     */
    alignas(64) std::atomic<Queue_link *> _tail{&_stub};
    Queue_link _stub;
    std::atomic<std::size_t> _state{0};
};

} // namespace Hosted
