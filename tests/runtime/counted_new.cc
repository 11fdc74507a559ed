/*
 * Replaces the global `operator new` and `operator delete` with versions on top of `malloc` and
 * `free` that count live blocks and note the last size requested. The plain, array and sized
 * operators share one allocating and one freeing function, so their counts balance. Under the
 * thread sanitizer the replacements are left out and both counters stay at zero, which
 * `counting()` lets a test find out.
 */
#include "counted_new.h"

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_THREAD__)
#define COUNTED_NEW_REPLACES 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define COUNTED_NEW_REPLACES 0
#endif
#endif
#ifndef COUNTED_NEW_REPLACES
#define COUNTED_NEW_REPLACES 1
#endif

namespace {

std::atomic<std::size_t> live{0};
std::atomic<std::size_t> last{0};

} // namespace

bool Counted_new::counting() {
    return COUNTED_NEW_REPLACES;
}

std::size_t Counted_new::live_blocks() {
    return live.load(std::memory_order_relaxed);
}

std::size_t Counted_new::last_size() {
    return last.load(std::memory_order_relaxed);
}

#if COUNTED_NEW_REPLACES
namespace {

void *counted_alloc(std::size_t size) {
    // `malloc(0)` may return null, which would be mistaken for exhausted memory, so one byte is
    // requested; `last` still records 0.
    void *block = std::malloc(size ? size : 1);
    if (!block)
        throw std::bad_alloc();
    live.fetch_add(1, std::memory_order_relaxed);
    last.store(size, std::memory_order_relaxed);
    return block;
}

void counted_free(void *block) {
    // Deleting null is legal and matches no allocation; counting it would push `live` below the
    // true number.
    if (!block)
        return;
    live.fetch_sub(1, std::memory_order_relaxed);
    std::free(block);
}

} // namespace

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
#endif
