/*
 * Charges each block against a RAM and a capability quota under one mutex, and keeps its size in a
 * header just before the address handed out, from which `free` takes the charge back. Injected
 * faults are decided before the quotas, and the outstanding counts change only once `malloc` has
 * succeeded.
 */
#include <cstddef>
#include <cstdlib>
#include <new>

#include <hosted/heap.h>
#include <orbeln/exception.h>

namespace Hosted {

/*
 * Precedes every block and records its size, so that `free` gives back
 * exactly what `alloc` took. Its alignment keeps the block after it aligned
 * for any object.
 */
struct alignas(std::max_align_t) Heap::Block_header {
    std::size_t size;
};

Heap::Heap(std::size_t ram_quota, std::size_t cap_quota)
    : _ram_quota(ram_quota), _cap_quota(cap_quota) {}

Heap::~Heap() = default;

void *Heap::alloc(std::size_t size) {
    std::lock_guard guard(_mutex);
    ++_attempts;

    if (_failing)
        throw_fault(_fault);
    // Armed with 3, two attempts pass and the third throws; at 0 the first test stops the
    // decrement from wrapping. A persistent fault also sets `_failing`, so later attempts throw
    // above.
    if (_fail_countdown != 0 && --_fail_countdown == 0) {
        _failing = _fail_persistent;
        throw_fault(_fault);
    }

    if (_blocks >= _cap_quota)
        throw Orbeln::Out_of_caps();
    // The quota can be lowered below what is outstanding, so that is tested before the
    // subtraction, which would wrap. With a quota of 100 and 60 in use, 40 fits and 41 throws.
    if (_bytes > _ram_quota || size > _ram_quota - _bytes || size > SIZE_MAX - sizeof(Block_header))
        throw Orbeln::Out_of_ram();

    void *raw = std::malloc(sizeof(Block_header) + size);
    if (raw == nullptr)
        throw Orbeln::Out_of_ram();

    Block_header *header = new (raw) Block_header{size};
    _bytes += size;
    ++_blocks;
    return header + 1;
}

void Heap::free(void *addr) {
    if (addr == nullptr)
        return;

    // Holds only for an address that `alloc` returned.
    Block_header *header = static_cast<Block_header *>(addr) - 1;
    {
        std::lock_guard guard(_mutex);
        _bytes -= header->size;
        --_blocks;
    }
    std::free(header);
}

void Heap::fail_nth(unsigned n, Fault fault, bool persistent) {
    std::lock_guard guard(_mutex);
    _fail_countdown = n;
    _fail_persistent = persistent;
    _failing = false;
    _fault = fault;
}

void Heap::disarm() {
    std::lock_guard guard(_mutex);
    _fail_countdown = 0;
    _failing = false;
}

std::size_t Heap::bytes_outstanding() const {
    std::lock_guard guard(_mutex);
    return _bytes;
}

std::size_t Heap::blocks_outstanding() const {
    std::lock_guard guard(_mutex);
    return _blocks;
}

std::size_t Heap::attempts() const {
    std::lock_guard guard(_mutex);
    return _attempts;
}

void Heap::ram_quota(std::size_t quota) {
    std::lock_guard guard(_mutex);
    _ram_quota = quota;
}

void Heap::cap_quota(std::size_t quota) {
    std::lock_guard guard(_mutex);
    _cap_quota = quota;
}

} // namespace Hosted
