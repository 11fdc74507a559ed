/*
 * Counts references on capability records and frees each record when its last share goes.
 * Capability values and the managed state share one atomic counter, so exactly one caller sees it
 * reach zero.
 */
#include <atomic>

#include "capability_record.h"
#include "signal_queue.h"
#include <hosted/capabilities.h>

namespace {

/* Records with at least one capability value referring to them. */
std::atomic<std::size_t> live_records{0};

using Record = Orbeln::Native_capability::Record;

/* Every record is the base of a registration, made by `manage`. */
void free_object(Record &record) {
    delete &Orbeln::Signal_context::Registration::of(record);
}

} // namespace

Record::Record(Hosted::Signal_queue &queue) : queue(queue) {
    queue.hold();
    live_records.fetch_add(1, std::memory_order_relaxed);
}

Record::~Record() {
    queue.release();
}

void Record::drop_reference() {
    std::size_t const before = count.fetch_sub(1, std::memory_order_acq_rel);
    // With one value left on a managed record, before is MANAGED + 1: the live count falls, but
    // the object stays until drop_managed.
    if ((before & ~MANAGED) == 1)
        live_records.fetch_sub(1, std::memory_order_relaxed);
    if (before == 1)
        free_object(*this);
}

void Record::drop_managed() {
    // fetch_sub returns the earlier count, so equality with MANAGED means no capability value
    // remained.
    if (count.fetch_sub(MANAGED, std::memory_order_acq_rel) == MANAGED)
        free_object(*this);
}

void Orbeln::Native_capability::_inc() {
    // Relaxed order suffices, as the caller's existing reference keeps the record alive.
    if (_record != nullptr)
        _record->count.fetch_add(1, std::memory_order_relaxed);
}

void Orbeln::Native_capability::_dec() {
    Record *record = _record;
    if (record == nullptr)
        return;
    _record = nullptr;
    record->drop_reference();
}

std::size_t Hosted::references(Orbeln::Native_capability const &cap) {
    Record const *record = cap.record();
    return record ? record->references() : 0;
}

std::size_t Hosted::live_capabilities() {
    return live_records.load(std::memory_order_acquire);
}
