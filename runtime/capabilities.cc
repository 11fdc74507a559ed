#include <atomic>

#include "capability_record.h"
#include "signal_queue.h"
#include <hosted/capabilities.h>

namespace {

std::atomic<std::size_t> live_records{0};

} // namespace

Orbeln::Native_capability::Record::Record(std::shared_ptr<Hosted::Signal_queue> queue)
    : queue(std::move(queue)) {
    live_records.fetch_add(1, std::memory_order_relaxed);
}

Orbeln::Native_capability::Record::~Record() {
    if (queue)
        queue->forget(*this);
    live_records.fetch_sub(1, std::memory_order_relaxed);
}

void Orbeln::Native_capability::_inc() {
    if (_record != nullptr)
        _record->references.fetch_add(1, std::memory_order_relaxed);
}

void Orbeln::Native_capability::_dec() {
    Record *record = _record;
    if (record == nullptr)
        return;
    _record = nullptr;
    if (record->references.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete record;
}

std::size_t Hosted::references(Orbeln::Native_capability const &cap) {
    Orbeln::Native_capability::Record const *record = cap.record();
    return record ? record->references.load(std::memory_order_acquire) : 0;
}

std::size_t Hosted::live_capabilities() {
    return live_records.load(std::memory_order_acquire);
}
