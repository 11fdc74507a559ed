/*
 * Replaces the global `operator new` and `delete` so that a block's usable size is added to one
 * atomic total when allocated and subtracted when freed.
 */
#include "live_new_bytes.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include <malloc.h>

namespace {

std::atomic<std::size_t> live{0};

void *counted_alloc(std::size_t size) {
    // `malloc(0)` may return null, which would be mistaken for exhausted memory.
    void *block = std::malloc(size ? size : 1);
    if (!block)
        throw std::bad_alloc();
    live.fetch_add(malloc_usable_size(block), std::memory_order_relaxed);
    return block;
}

void counted_free(void *block) {
    if (!block)
        return;
    // The size has to be read while the block still exists, so before `free`.
    live.fetch_sub(malloc_usable_size(block), std::memory_order_relaxed);
    std::free(block);
}

} // namespace

std::size_t live_new_bytes() {
    return live.load(std::memory_order_relaxed);
}

void *operator new(std::size_t size) {
    return counted_alloc(size);
}
void *operator new[](std::size_t size) {
    return counted_alloc(size);
}
void operator delete(void *block) noexcept {
    counted_free(block);
}
void operator delete[](void *block) noexcept {
    counted_free(block);
}
void operator delete(void *block, std::size_t) noexcept {
    counted_free(block);
}
void operator delete[](void *block, std::size_t) noexcept {
    counted_free(block);
}
