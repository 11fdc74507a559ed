#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <vfs/types.h>

namespace Vfs {

/* Kind of a directory entry: DIRENT_END, or else the entry's Node_type plus one. */
enum Dirent_type : std::uint32_t { DIRENT_END = 0 };

/* The kind of the entry of a node of type `t`. */
constexpr Dirent_type dirent_type_of(Node_type t) {
    return Dirent_type(t + 1);
}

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

    /* The name up to its NUL; all 128 bytes where a file system wrote none. */
    constexpr std::string_view name_text() const {
        std::size_t length = 0;
        while (length < sizeof(name) && name[length] != '\0')
            ++length;
        return {name, length};
    }

    /* The type of the entry's node; meaningless for the end entry. */
    constexpr Node_type node_type() const { return Node_type(type - 1); }
};

} // namespace Vfs
