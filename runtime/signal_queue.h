#pragma once

#include <cstddef>
#include <mutex>

#include "capability_record.h"
#include <signal/signal_dispatcher_base.h>

namespace Hosted {
class Signal_queue;
}

/*
 * The entrypoint's record of one managed dispatcher. It is created by
 * `manage`, stored in the context, and deleted by `dissolve` (or when the
 * context or the entrypoint goes first). Its capability record may die
 * earlier or later: each side forgets the other under the queue's mutex.
 */
struct Orbeln::Signal_context::Registration {
    Hosted::Signal_queue &queue;
    Signal_dispatcher_base &dispatcher;

    /* Everything below is guarded by the queue's mutex. */
    Native_capability::Record *record;

    /* Raises merged since the last delivery. */
    unsigned pending = 0;

    /* Links in the FIFO of pending deliveries; `queued` tells whether it is in it. */
    bool queued = false;
    Registration *prev_pending = nullptr;
    Registration *next_pending = nullptr;

    /* Links in the list of every registration of the queue. */
    Registration *prev_managed = nullptr;
    Registration *next_managed = nullptr;

    Registration(Hosted::Signal_queue &queue, Signal_dispatcher_base &dispatcher,
                 Native_capability::Record &record)
        : queue(queue), dispatcher(dispatcher), record(&record) {}

    /* The context's slot for its registration: null while unregistered. */
    static Registration *&of(Signal_context &context) { return context._registration; }
};

namespace Hosted {

/*
 * The pending deliveries of one entrypoint and the descriptor its wait polls.
 *
 * `submit` and `forget` may be called from any thread. Everything else runs
 * on the entrypoint's thread. Each operation is O(1) except `detach_all`.
 * The queue is shared by the entrypoint and every capability record it
 * created, and lives as long as the last of them.
 */
class Signal_queue {
public:
    using Registration = Orbeln::Signal_context::Registration;
    using Record = Orbeln::Native_capability::Record;

    /* Throws std::system_error when no eventfd can be created. */
    Signal_queue();
    ~Signal_queue();

    Signal_queue(Signal_queue const &) = delete;
    Signal_queue &operator=(Signal_queue const &) = delete;

    /* Readable while a raise has arrived since the last `clear_wake`. */
    int wake_fd() const { return _wake_fd; }

    /* Registers `dispatcher` with `record` and stores the registration in the context. */
    void attach(Orbeln::Signal_dispatcher_base &dispatcher, Record &record);

    /* Withdraws and deletes `registration`, and clears the context's slot. */
    void detach(Registration &registration);

    /* Withdraws and deletes every registration; no raise is delivered afterwards. */
    void detach_all();

    /* Adds `count` raises to the record's dispatcher, if it is still managed. */
    void submit(Record &record, unsigned count);

    /* Called by a dying record: its registration no longer refers to it. */
    void forget(Record &record);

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
    /* Merges the raises into the registration's delivery; true when the wait needs waking. */
    bool _enqueue(Record &record, unsigned count);
    void _unlink_pending(Registration &registration);
    void _withdraw(Registration &registration);

    mutable std::mutex _mutex;
    int const _wake_fd;
    bool _wake_signalled = false;

    Registration *_first_pending = nullptr;
    Registration *_last_pending = nullptr;
    std::size_t _pending = 0;

    Registration *_first_managed = nullptr;
    std::size_t _managed = 0;
};

} // namespace Hosted
