#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include <orbeln/capability.h>
#include <orbeln/signal_context.h>

namespace Hosted {
class Signal_queue;
}

/*
 * The record behind a signal-context capability. Its reference count is the
 * number of capability values that refer to it; the last one to go frees it.
 * The record keeps the entrypoint's queue alive, so a raise through a record
 * that outlived its dispatcher, or its entrypoint, finds no registration and
 * does nothing.
 */
struct Orbeln::Native_capability::Record {
    std::atomic<std::size_t> references{1};

    /* Set at creation and never changed. */
    std::shared_ptr<Hosted::Signal_queue> const queue;

    /* The dispatcher's registration while it is managed; guarded by the queue's mutex. */
    Signal_context::Registration *registration = nullptr;

    explicit Record(std::shared_ptr<Hosted::Signal_queue> queue);
    ~Record();

    Record(Record const &) = delete;
    Record &operator=(Record const &) = delete;
};
