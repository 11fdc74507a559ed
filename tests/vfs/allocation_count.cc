/*
 * Replaces the global operator new and delete with malloc and free, and counts the calls of new
 * for global_news().
 */
#include <atomic>
#include <cstdlib>
#include <new>

#include <allocation_count.h>

namespace {
std::atomic<std::size_t> news{0};
}

std::size_t global_news() {
    return news.load();
}

#if COUNT_GLOBAL_NEWS

void *operator new(std::size_t size) {
    news++;
    // malloc(0) may return null, which would pass for exhausted memory, so a size of 0 asks for
    // one byte.
    if (void *p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void *operator new[](std::size_t size) {
    return operator new(size);
}

void operator delete(void *p) noexcept {
    std::free(p);
}
void operator delete[](void *p) noexcept {
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept {
    std::free(p);
}

#endif
