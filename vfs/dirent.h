#pragma once

#include <cstddef>
#include <cstdint>

#include <vfs/types.h>

namespace Vfs {

/* Kind of a directory entry: DIRENT_END, or else the entry's Node_type plus one. */
enum Dirent_type : std::uint32_t { DIRENT_END = 0 };

/*
 * The 144-byte directory entry that a directory read places at the start of
 * the caller's buffer, in the machine's byte order. The last byte (143) is
 * padding and is not written.
 */
struct Dirent {
    /* Identity of the entry: the address of the directory handle that read it. */
    std::uint64_t fileno;
    Dirent_type type;
    Node_rwx rwx;
    /* At most 127 characters, a NUL, then zero bytes to the end. */
    char name[128];
};

static_assert(sizeof(Dirent) == 144);
static_assert(offsetof(Dirent, fileno) == 0);
static_assert(offsetof(Dirent, type) == 8);
static_assert(offsetof(Dirent, rwx) == 12);
static_assert(offsetof(Dirent, name) == 15);

} // namespace Vfs
