/*
 * Runs a Hosted::Heap through plain allocation and placement new, and compares the bytes and
 * blocks it reports as outstanding with what the calls should have left. Refusals come from a RAM
 * quota, a cap quota or a fault armed for a chosen allocation, and a refused call has to leave
 * both figures alone. Tables give the expected exception as a number, which a helper obtains by
 * catching it. Heaps are local to a test or a table row, so no count carries over.
 */
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <hosted/heap.h>
#include <orbeln/exception.h>

namespace {

using Hosted::Fault;
using Hosted::Heap;

// Both figures are compared as one value, so a refusal that changed just one of them still shows.
struct Counters {
    std::size_t bytes, blocks;
    bool operator==(Counters const &) const = default;
};

Counters counters(Heap const &heap) {
    return {heap.bytes_outstanding(), heap.blocks_outstanding()};
}

/* Calls `alloc(size)` and tells which exception came out: 0 none, 1 Out_of_ram, 2 Out_of_caps. */
int outcome(Heap &heap, std::size_t size, void **block = nullptr) {
    // Without `block` a successful allocation is freed at once and leaves the counters as they
    // were. With it the caller owns the storage and must free it. When alloc() throws, `*block` is
    // not written, so a caller's null stays null.
    try {
        void *p = heap.alloc(size);
        if (block)
            *block = p;
        else
            heap.free(p);
        return 0;
    } catch (Orbeln::Out_of_ram const &) {
        return 1;
    } catch (Orbeln::Out_of_caps const &) {
        return 2;
    }
}

TEST(Heap, quotas_throw_their_exception_and_leave_counters_unchanged) {
    struct Case {
        char const *name;
        std::size_t ram_quota, cap_quota;
        std::size_t first, second;
        int second_outcome;
    };
    // With 60 bytes held under a quota of 100, 40 more reach exactly 100 and pass, while 41 make
    // 101 and are refused. In the last row 8 + (SIZE_MAX - 4) wraps round to 3, so a check on the
    // plain sum would wrongly let it through.
    static Case const cases[]{
        {"ram fits exactly", 100, 10, 60, 40, 0},
        {"ram one byte over", 100, 10, 60, 41, 1},
        {"ram zero quota", 0, 10, 0, 1, 1},
        {"caps exhausted", 1000, 1, 8, 8, 2},
        {"caps exhausted by an empty block", 1000, 1, 0, 0, 2},
        {"size near the address space", Heap::UNLIMITED, 10, 8, SIZE_MAX - 4, 1},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.name);
        Heap heap(c.ram_quota, c.cap_quota);
        void *first = nullptr;
        ASSERT_EQ(outcome(heap, c.first, &first), 0);
        Counters const before = counters(heap);
        EXPECT_EQ(before, (Counters{c.first, 1}));

        void *second = nullptr;
        EXPECT_EQ(outcome(heap, c.second, &second), c.second_outcome);
        if (c.second_outcome == 0) {
            EXPECT_EQ(counters(heap), (Counters{c.first + c.second, 2}));
            heap.free(second);
        } else {
            EXPECT_EQ(counters(heap), before);
        }
        // A refused allocation counts as an attempt too, hence two in every row.
        EXPECT_EQ(heap.attempts(), 2u);
        heap.free(first);
        EXPECT_EQ(counters(heap), (Counters{0, 0}));
    }
}

TEST(Heap, lowered_quota_below_what_is_outstanding_refuses_further_blocks) {
    Heap heap;
    void *p = heap.alloc(64);
    // The quota is now 32 with 64 bytes outstanding. An unsigned 32 - 64 would wrap to a huge
    // remainder, so this catches a check made by subtraction.
    heap.ram_quota(32);
    EXPECT_EQ(outcome(heap, 1), 1);
    // The RAM limit is lifted first, so that only the cap quota can refuse the next block.
    heap.ram_quota(Heap::UNLIMITED);
    heap.cap_quota(1);
    EXPECT_EQ(outcome(heap, 1), 2);
    EXPECT_EQ(counters(heap), (Counters{64, 1}));
    heap.free(p);
}

TEST(Heap, nth_allocation_fault_fires_at_the_nth_once_or_from_then_on) {
    struct Case {
        char const *name;
        unsigned n;
        Fault fault;
        bool persistent;
        /* Outcome of allocations 1..6 (0 ok, 1 Out_of_ram, 2 Out_of_caps). */
        int outcomes[6];
    };
    static Case const cases[]{
        {"next, once, ram", 1, Fault::OUT_OF_RAM, false, {1, 0, 0, 0, 0, 0}},
        {"third, once, caps", 3, Fault::OUT_OF_CAPS, false, {0, 0, 2, 0, 0, 0}},
        {"third on, ram", 3, Fault::OUT_OF_RAM, true, {0, 0, 1, 1, 1, 1}},
        {"next on, caps", 1, Fault::OUT_OF_CAPS, true, {2, 2, 2, 2, 2, 2}},
        {"zero arms nothing", 0, Fault::OUT_OF_RAM, true, {0, 0, 0, 0, 0, 0}},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.name);
        Heap heap;
        // Armed on a fresh heap, so n counts from this row's first allocation: with n = 3, two
        // succeed and the third throws.
        heap.fail_nth(c.n, c.fault, c.persistent);
        std::size_t succeeded = 0;
        for (int i = 0; i < 6; ++i) {
            SCOPED_TRACE(i + 1);
            Counters const before = counters(heap);
            void *block = nullptr;
            int const got = outcome(heap, 16, &block);
            EXPECT_EQ(got, c.outcomes[i]);
            if (got == 0) {
                ++succeeded;
                EXPECT_EQ(counters(heap), (Counters{before.bytes + 16, before.blocks + 1}));
                heap.free(block);
            } else {
                EXPECT_EQ(counters(heap), before);
            }
        }
        EXPECT_EQ(heap.attempts(), 6u);
        EXPECT_EQ(counters(heap), (Counters{0, 0}));
    }
}

TEST(Heap, disarm_ends_a_persistent_fault_and_a_pending_one) {
    Heap heap;
    heap.fail_nth(1, Fault::OUT_OF_RAM, true);
    EXPECT_EQ(outcome(heap, 8), 1);
    heap.disarm();
    EXPECT_EQ(outcome(heap, 8), 0);

    // This fault is armed but has not fired. Two allocations follow the disarm, because the second
    // is the one it would have hit.
    heap.fail_nth(2, Fault::OUT_OF_CAPS);
    heap.disarm();
    EXPECT_EQ(outcome(heap, 8), 0);
    EXPECT_EQ(outcome(heap, 8), 0);
}

TEST(Heap, blocks_are_aligned_usable_and_distinct) {
    static std::size_t const sizes[]{0, 1, 3, 15, 16, 17, 100, 4096};
    Heap heap;
    std::vector<void *> blocks;
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        void *p = heap.alloc(size);
        // Even a size of 0 must give a real block. The assertion stops the test before memset
        // could write through null.
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t), 0u);
        std::memset(p, 0xa5, size);
        blocks.push_back(p);
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        SCOPED_TRACE(sizes[i]);
        auto const *bytes = static_cast<unsigned char const *>(blocks[i]);
        for (std::size_t j = 0; j < sizes[i]; ++j)
            ASSERT_EQ(bytes[j], 0xa5);
        heap.free(blocks[i]);
    }
    EXPECT_EQ(counters(heap), (Counters{0, 0}));
}

TEST(Heap, free_of_null_changes_nothing) {
    Heap heap;
    void *p = heap.alloc(24);
    heap.free(nullptr);
    EXPECT_EQ(counters(heap), (Counters{24, 1}));
    heap.free(p);
}

struct Sized {
    char payload[40];
};

struct Throws_in_constructor {
    char payload[24];
    // Throws after operator new has obtained the storage, which makes the language call the
    // matching placement delete.
    Throws_in_constructor() { throw 7; }
};

TEST(Heap, placement_new_takes_and_delete_returns_exactly_the_object) {
    Heap heap;
    Sized *s = new (heap) Sized;
    EXPECT_EQ(counters(heap), (Counters{sizeof(Sized), 1}));

    Orbeln::Deallocator &dealloc = heap;
    s->~Sized();
    // Calling operator delete directly runs no destructor, so that is done by hand just before;
    // the reference type selects the Deallocator& form.
    operator delete(s, dealloc);
    EXPECT_EQ(counters(heap), (Counters{0, 0}));

    /* A throwing constructor gives the storage back through the Allocator& form. */
    EXPECT_THROW(new (heap) Throws_in_constructor, int);
    EXPECT_EQ(counters(heap), (Counters{0, 0}));
    // The second attempt shows that storage was really taken before the constructor threw.
    EXPECT_EQ(heap.attempts(), 2u);
}

TEST(Heap, placement_new_passes_the_quota_exception_on) {
    Heap heap(Heap::UNLIMITED, 0);
    EXPECT_THROW(new (heap) Sized, Orbeln::Out_of_caps);
    EXPECT_EQ(counters(heap), (Counters{0, 0}));
}

} // namespace
