#pragma once

#include <cerrno>
#include <span>

#include <vfs/types.h>

/* One value of a result enumeration: its name as the interface spells it, and its errno. */
template <typename E>
struct Result_entry {
    E value;
    char const *name;
    int error;
};

/*
 * The values of each result enumeration, from vfs/results.def: results_of(r)
 * gives the table of r's enumeration.
 */
// clang-format off
#define VFS_RESULTS(ENUMERATION)                                                      \
    inline std::span<Result_entry<Vfs::ENUMERATION> const> results_of(Vfs::ENUMERATION) { \
        static constexpr Result_entry<Vfs::ENUMERATION> table[] = {
#define VFS_RESULT(NAME, VALUE, ERRNO) {Vfs::NAME, #NAME, ERRNO},
#define VFS_RESULTS_END };                                                            \
        return table;                                                                 \
    }
// clang-format on
#include <vfs/results.def>

/* The entry of `value`; null for a value its enumeration does not define. */
template <typename E>
Result_entry<E> const *result_entry(E value) {
    for (Result_entry<E> const &entry : results_of(value))
        if (entry.value == value)
            return &entry;
    return nullptr;
}
