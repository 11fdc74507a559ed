#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

/*
 * The slot of a virtual operation in its class's virtual table, read from a
 * pointer to the member function. In the Itanium C++ ABI such a pointer
 * holds 1 + the byte offset of the slot; a non-virtual one holds an even
 * address, reported as NOT_VIRTUAL. Slots 0 and 1 of every table hold the two
 * destructor entries.
 */
constexpr long NOT_VIRTUAL = -1;

template <typename Pmf>
long slot(Pmf pmf) {
    struct {
        std::uintptr_t ptr;
        std::ptrdiff_t adj;
    } rep;
    static_assert(sizeof pmf == sizeof rep);
    std::memcpy(&rep, &pmf, sizeof rep);
    if ((rep.ptr & 1) == 0)
        return NOT_VIRTUAL;
    return long((rep.ptr - 1) / sizeof(void *));
}

/* One row of a slot table: the operation, where it is, where it must be. */
struct Slot_case {
    char const *operation;
    long slot;
    long expected;
};

template <std::size_t N>
void check_slots(Slot_case const (&cases)[N]) {
    for (Slot_case const &c : cases) {
        SCOPED_TRACE(c.operation);
        EXPECT_EQ(c.slot, c.expected);
    }
}

/*
 * The slots of a handle class of a single-file file system: the handle
 * base's `handler`, then the handle's own I/O operations in their order.
 */
template <typename Handle>
void check_single_file_handle_slots() {
    Slot_case const cases[]{
        {"handler", slot(&Handle::handler), 2},
        {"read", slot(&Handle::read), 3},
        {"write", slot(&Handle::write), 4},
        {"sync", slot(&Handle::sync), 5},
        {"read_ready", slot(&Handle::read_ready), 6},
        {"write_ready", slot(&Handle::write_ready), 7},
        {"notify_read_ready", slot(&Handle::notify_read_ready), 8},
    };
    check_slots(cases);
}
