/*
 * Replaces the global allocation operators with versions that count and can be told to fail once.
 * The plain and array forms of new meet in `counted_alloc`, those of delete in `counted_free`, and
 * both update the atomics that the query functions read.
 */
#include "allocation_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_THREAD__)
#define ALLOCATION_COUNT_REPLACES 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// Nested, because a compiler without `__has_feature` could not parse its use in the same condition
// as the `defined` test.
#define ALLOCATION_COUNT_REPLACES 0
#endif
#endif
#ifndef ALLOCATION_COUNT_REPLACES
#define ALLOCATION_COUNT_REPLACES 1
#endif

namespace {

// Relaxed order is enough for these: they are plain numbers and publish no other memory.
std::atomic<std::size_t> news_made{0};
std::atomic<std::size_t> live{0};
std::atomic<std::size_t> last{0};
std::atomic<std::size_t> fail_countdown{0};

} // namespace

bool Allocation_count::counting() {
    return ALLOCATION_COUNT_REPLACES;
}

std::size_t Allocation_count::news() {
    return news_made.load(std::memory_order_relaxed);
}

std::size_t Allocation_count::live_blocks() {
    return live.load(std::memory_order_relaxed);
}

std::size_t Allocation_count::last_size() {
    return last.load(std::memory_order_relaxed);
}

void Allocation_count::fail_nth_new(std::size_t n) {
    fail_countdown.store(n, std::memory_order_relaxed);
}

#if ALLOCATION_COUNT_REPLACES

/*
 * g++ inlines these replacements into callers that also see the `new` and
 * then takes the free() for a mismatch; malloc and free are the pair here.
 */
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

/* Whether this call is the one `fail_nth_new` armed; counts the countdown down. */
bool armed_to_fail() {
    // A failed exchange reloads `left`, so racing threads each take a different step and just one
    // sees 1. Armed with 2, the first call moves it to 1 and succeeds, the second moves it to 0
    // and fails.
    std::size_t left = fail_countdown.load(std::memory_order_relaxed);
    while (left != 0)
        if (fail_countdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed))
            return left == 1;
    return false;
}

void *counted_alloc(std::size_t size) {
    if (armed_to_fail())
        throw std::bad_alloc();
    // malloc(0) may return null, which would pass for exhaustion. `last` still records the 0 asked
    // for.
    void *block = std::malloc(size ? size : 1);
    if (!block)
        throw std::bad_alloc();
    news_made.fetch_add(1, std::memory_order_relaxed);
    live.fetch_add(1, std::memory_order_relaxed);
    last.store(size, std::memory_order_relaxed);
    return block;
}

void counted_free(void *block) {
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
