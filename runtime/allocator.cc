/*
 * Routes allocator-based new and delete expressions to the allocator's own alloc and free.
 */
#include <orbeln/allocator.h>

void *operator new(std::size_t size, Orbeln::Allocator &alloc) {
    return alloc.alloc(size);
}

void operator delete(void *addr, Orbeln::Deallocator &dealloc) {
    dealloc.free(addr);
}

void operator delete(void *addr, Orbeln::Allocator &alloc) {
    alloc.free(addr);
}
