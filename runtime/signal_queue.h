#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "capability_record.h"
#include <signal/signal_dispatcher_base.h>

namespace Hosted {

/* A registration's link in the queue's overflow list. */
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
    /*
     * Where the context's delivery stands, one word written by the raises
     * and, to withdraw it or to take it off the overflow list, by the
     * entrypoint; the kinds are below. A raise reads it and the ring slot
     * of the last delivery: the entrypoint takes a delivery from its slot
     * without touching this word.
     */
    std::atomic<std::uint64_t> state{IDLE};

    /* Never queued. */
    static constexpr std::uint64_t IDLE = 0;
    /* A raise is putting a delivery in the ring or on the overflow list. */
    static constexpr std::uint64_t CLAIMING = 1;
    /* `in_ring(p)`: the last delivery went to the ring's position p (and may be taken). */
    static constexpr std::uint64_t RING = 2;
    /* `overflowing(n)`: on the overflow list with n raises. */
    static constexpr std::uint64_t OVERFLOW = 3;
    static constexpr std::uint64_t KIND = 3;
    /* For good once withdrawn: a raise finds it and does nothing. */
    static constexpr std::uint64_t WITHDRAWN = ~std::uint64_t(0);

    static constexpr std::uint64_t in_ring(std::uint64_t position) { return position << 2 | RING; }
    static constexpr std::uint64_t overflowing(std::uint64_t count) {
        return count << 2 | OVERFLOW;
    }
    static constexpr std::uint64_t kind(std::uint64_t state) { return state & KIND; }
    static constexpr std::uint64_t value(std::uint64_t state) { return state >> 2; }

    /* The managed dispatcher; set at creation and never changed. */
    Signal_dispatcher_base *const dispatcher;

    /* Links in the queue's list of managed registrations; the entrypoint's thread only. */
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
 * everything else runs on the entrypoint's thread, as the component does. Each
 * operation is O(1) in the number of contexts except `detach_all`. The
 * entrypoint and every object made by `attach` hold a reference on the
 * queue; the last `release` deletes it.
 *
 * The deliveries wait in a ring of slots, one cache line each, filled by
 * many producers (the raises) and emptied in order by one consumer (the
 * entrypoint), without a lock. A slot holds the context, its dispatcher, the
 * raising thread and its processor, and one word: the ring position it was filled for and the count
 * of raises, to which the raises of a context whose delivery is still in it add. A polling wait
 * reads only the slot at its head, and a raise of an idle context writes only that slot beyond
 * lines of its own: the entrypoint writes neither the context nor the producers' line on the way,
 * and it tells the raises that it took a slot by a word in the next slot's line, which a raise
 * reads as it fills that one. So an event moves one cache line from the raiser to the waiter, as a
 * hand-off to a spinning thread does.
 *
 * When every slot is in use, raises put contexts on an intrusive overflow
 * list instead, counted in the context's own word, until it runs empty;
 * the entrypoint serves the ring first, so order is kept.
 *
 * A raise that filled a slot, or put a context on the list, then looks at
 * the wait's blocked flag, and writes the wake-up descriptor only if it was
 * set; the wait sets the flag and then looks for deliveries, both steps
 * sequentially consistent, so that one of the two always sees the other: a
 * wait that is polling or dispatching finds the delivery on its own, with
 * no system call on either side.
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
     * share, or leaves that to `take` while a delivery of it is still queued.
     */
    void detach(Registration &registration);

    /* Detaches every registration and lets go of the queued ones; no raise is delivered after. */
    void detach_all();

    /* Adds `count` raises to the registration's dispatcher, if it is still managed. */
    void submit(Registration &registration, unsigned count);

    struct Delivery {
        Orbeln::Signal_dispatcher_base *dispatcher;
        unsigned count;
        /* The thread whose raise queued it, and its processor then; -1 where not known. */
        std::thread::id raiser;
        int raiser_cpu;
    };

    /*
     * Takes the oldest pending delivery out of the queue; false when none is
     * pending, or when the oldest ones are still being put in by their raises.
     */
    bool take(Delivery &delivery);

    /* Whether `take` finds a delivery now; what a polling wait looks at. */
    bool ready();

    /* Deliveries queued now or being queued, withdrawn ones among them. */
    std::size_t pending() const;

    std::size_t managed() const;

    /*
     * Declares the wait blocked unless a delivery is ready: the next raise
     * that queues one writes the wake-up descriptor. False, and nothing
     * declared, when one is ready.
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

    /* Slots of the ring. */
    static constexpr std::size_t SLOTS = 128;

private:
    ~Signal_queue();

    /*
     * One delivery of the ring. `word` holds the low 32 bits of the ring
     * position it was filled for and the count, `TAKEN` once the entrypoint
     * took it, which also makes it free for the position one lap later.
     * `taken_before` is the entrypoint's word: every position before it has
     * been taken.
     */
    struct alignas(64) Slot {
        std::atomic<std::uint64_t> word;
        Registration *registration = nullptr;
        Orbeln::Signal_dispatcher_base *dispatcher = nullptr;
        std::atomic<std::uint64_t> taken_before{0};
        std::thread::id raiser;
        int raiser_cpu = -1;
    };

    static constexpr std::uint32_t TAKEN = ~std::uint32_t(0);

    Slot &_slot(std::uint64_t position) { return _ring[position % SLOTS]; }

    /* Puts a delivery of `count` in the ring or, when it is full, on the overflow list. */
    void _queue(Registration &registration, unsigned count);

    /* Fills a free slot with a delivery; false when the ring is full. */
    bool _fill(Registration &registration, unsigned count);

    /* Adds `count` to the untaken delivery at `position`; false if it was taken. */
    bool _merge(std::uint64_t position, unsigned count);

    /* Writes the wake-up descriptor if the wait declared itself blocked. */
    void _wake();

    /* Takes the oldest context off the overflow list; false when there is none. */
    bool _take_overflowed(Registration *&registration, unsigned &count);

    /* Whether a delivery is at the head of the ring or on the overflow list. */
    bool _ready(std::memory_order order);

    /* Whether a taken delivery's registration was withdrawn; lets go of it then. */
    bool _withdrawn(Registration &registration);

    /* Takes the registration out of the managed list. */
    void _unlink(Registration &registration);

    std::atomic<std::size_t> _holders{1};
    int const _wake_fd;
    std::atomic<std::size_t> _wake_writes{0};

    /*
     * The list of managed registrations, the entrypoint's thread's alone, so
     * that `attach` and `detach` take no lock; its length is written there
     * and may be read anywhere.
     */
    Registration *_first = nullptr;
    std::atomic<std::size_t> _managed{0};

    /*
     * The entrypoint's: the next position to take, the overflowed
     * registrations taken off the list (oldest last), and the withdrawn ones
     * whose delivery is still queued.
     */
    std::uint64_t _head = 0;
    std::vector<Registration *> _overflow_taken;
    std::size_t _withdrawn_queued = 0;

    /* The producers': the next position to fill. */
    alignas(64) std::atomic<std::uint64_t> _tail{0};

    /*
     * Written rarely, read by every raise and every look of the wait: the
     * blocked flag, the overflow list (newest first) and its length,
     * counting those taken off it but not yet delivered.
     */
    alignas(64) std::atomic<bool> _blocked{false};
    std::atomic<Queue_link *> _overflow{nullptr};
    std::atomic<std::size_t> _overflowed{0};

    Slot _ring[SLOTS];
};

} // namespace Hosted
