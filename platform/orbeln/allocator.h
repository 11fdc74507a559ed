#pragma once

#include <cstddef>

#include <orbeln/interface.h>

namespace Orbeln {

/* Gives memory back to where it came from. */
class Deallocator : public Interface {
public:
    /* Frees a block that this deallocator's allocator handed out. */
    virtual void free(void *addr) = 0;
};

/*
 * Hands out memory. An allocator is also the deallocator of its blocks.
 */
class Allocator : public Deallocator {
public:
    /*
     * Returns a block of at least `size` bytes, suitably aligned for any
     * object. Throws Out_of_ram or Out_of_caps when the quota is exhausted;
     * never returns null.
     */
    virtual void *alloc(std::size_t size) = 0;
};

} // namespace Orbeln

/* Allocation of an object from an explicit allocator: `new (alloc) T(...)`. */
void *operator new(std::size_t size, Orbeln::Allocator &alloc);

/*
 * Gives storage from `operator new(size_t, Allocator &)` back. Called
 * explicitly after a destructor, and by the language when a constructor
 * throws.
 */
void operator delete(void *addr, Orbeln::Deallocator &dealloc);

/* Matches the placement form above for a throwing constructor. */
void operator delete(void *addr, Orbeln::Allocator &alloc);
