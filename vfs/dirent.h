#pragma once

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

} // namespace Vfs
