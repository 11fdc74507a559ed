#pragma once

#include <atomic>
#include <climits>
#include <cstddef>

#include <orbeln/capability.h>

namespace Hosted {
class Signal_queue;
}

/*
 * The capability side of the runtime's one object per managed signal context.
 * `manage` makes a single `Signal_context::Registration` (signal_queue.h),
 * which derives from this record: capability values refer to its record part,
 * the context's slot and the entrypoint's queue to the whole.
 *
 * Lifetime: `count` is the number of capability values referring to the
 * record plus `MANAGED` while the context is managed. Whoever takes it to zero
 * frees the object: the last value dropped after `dissolve`, on any thread,
 * or the withdrawal after the last value went. The object holds a reference on
 * its queue, so a raise through a capability that outlived its dispatcher, or
 * its entrypoint, finds the context withdrawn and does nothing.
 */
struct Orbeln::Native_capability::Record {
    /* The share of `count` that stands for being managed. */
    static constexpr std::size_t MANAGED = std::size_t(1) << (sizeof(std::size_t) * CHAR_BIT - 1);

    /* One capability value and being managed: what `manage` hands out. */
    std::atomic<std::size_t> count{1 + MANAGED};

    /* Set at creation and never changed. */
    Hosted::Signal_queue &queue;

    /* Takes a reference on `queue`, released with the object. */
    explicit Record(Hosted::Signal_queue &queue);
    ~Record();

    Record(Record const &) = delete;
    Record &operator=(Record const &) = delete;

    /* Capability values referring to the record now. */
    std::size_t references() const { return count.load(std::memory_order_acquire) & ~MANAGED; }

    /* Drops one capability value's reference; any thread. */
    void drop_reference();

    /* Drops the share of being managed, once the queue has withdrawn the context. */
    void drop_managed();
};
