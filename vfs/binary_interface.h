#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include <orbeln/capability.h>
#include <orbeln/xml_node.h>
#include <util/string.h>
#include <vfs/directory_service.h>
#include <vfs/dirent.h>
#include <vfs/types.h>
#include <vfs/vfs_handle.h>

namespace Orbeln {

/*
 * The stamp of the binary interface between a host and its plug-ins: a hash
 * of the layouts that a plug-in compiles into itself, because it reads or
 * writes them inline. Those are the configuration node (the attribute lookup
 * reads its fields), the bounded string (the lookup returns one), and the
 * records the host reads by offset from what a file system wrote: the
 * directory entry, the stat record, the access flags, the time value, the
 * handle base and the capability value. Each layout adds its size, its
 * alignment and the offset and size of each field, in the order they are
 * listed here, so moving, adding, resizing or reordering a field changes the
 * stamp, also where two fields of one size trade places. The
 * values a plug-in returns and is given are compiled in as numbers too: the
 * open modes and every value of the result enumerations (vfs/results.def),
 * name and number, so adding, removing or renumbering one changes it as well.
 *
 * Every translation unit that includes this header leaves the stamp it was
 * compiled with in an ELF note of its object (`readelf -n` shows it as owner
 * "Orbeln", type 1); the host reads the notes of a plug-in before loading it
 * and refuses one whose notes differ from its own stamp.
 */
struct Binary_interface {
    /* 32-bit FNV-1a over the 64-bit values of a layout description. */
    static constexpr std::uint32_t hash(std::uint32_t h, std::uint64_t value) {
        for (int i = 0; i < 8; i++) {
            h ^= std::uint32_t(value >> (8 * i)) & 0xffu;
            h *= 16777619u;
        }
        return h;
    }

    template <typename... VALUES>
    static constexpr std::uint32_t hash_all(VALUES... values) {
        std::uint32_t h = 2166136261u;
        ((h = hash(h, std::uint64_t(values))), ...);
        return h;
    }

    /* FNV-1a over the characters of `text`, then a zero to end it. */
    static constexpr std::uint32_t hash_text(std::uint32_t h, char const *text) {
        for (; *text; ++text)
            h = (h ^ std::uint8_t(*text)) * 16777619u;
        return (h ^ 0u) * 16777619u;
    }

    /* The open modes, then each result enumeration's name and its values' names and numbers. */
    static constexpr std::uint32_t values(std::uint32_t h) {
        for (std::uint32_t const mode :
             {Vfs::OPEN_MODE_RDONLY, Vfs::OPEN_MODE_WRONLY, Vfs::OPEN_MODE_RDWR,
              Vfs::OPEN_MODE_ACCMODE, Vfs::OPEN_MODE_CREATE})
            h = hash(h, mode);
#define VFS_RESULTS(ENUMERATION) h = hash_text(h, #ENUMERATION);
#define VFS_RESULT(NAME, VALUE, ERRNO) h = hash(hash_text(h, #NAME), VALUE);
#define VFS_RESULTS_END
#include <vfs/results.def>
        return h;
    }

    using Tag_name = Xml_node::Tag_name;
    using Filename_fields = String<64>;

/*
 * A member as the stamp describes it: its offset and its size. The handle
 * base and the capability are no standard-layout classes (they have virtual
 * functions or a user-written copy); both compilers give their offsets as
 * this ABI lays them out.
 */
#define ORBELN_STAMPED_MEMBER(TYPE, MEMBER) offsetof(TYPE, MEMBER), sizeof(TYPE::MEMBER)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

    static constexpr std::uint32_t stamp() {
        using Vfs::Dirent;
        using Vfs::Node_rwx;
        using Vfs::Timestamp;
        using Vfs::Vfs_handle;
        using Stat = Vfs::Directory_service::Stat;
        return values(hash_all(
            /* The configuration node and its tag name. */
            sizeof(Xml_node), alignof(Xml_node), ORBELN_STAMPED_MEMBER(Xml_node, _tag_name),
            ORBELN_STAMPED_MEMBER(Xml_node, _end), sizeof(Tag_name), alignof(Tag_name),
            ORBELN_STAMPED_MEMBER(Tag_name, first), ORBELN_STAMPED_MEMBER(Tag_name, length),
            ORBELN_STAMPED_MEMBER(Tag_name, limit),
            /* The bounded string, as the lookup returns it. */
            sizeof(Filename_fields), alignof(Filename_fields),
            ORBELN_STAMPED_MEMBER(Filename_fields, _buffer),
            ORBELN_STAMPED_MEMBER(Filename_fields, _size),
            /* The records read by offset. */
            sizeof(Dirent), alignof(Dirent), ORBELN_STAMPED_MEMBER(Dirent, fileno),
            ORBELN_STAMPED_MEMBER(Dirent, type), ORBELN_STAMPED_MEMBER(Dirent, rwx),
            ORBELN_STAMPED_MEMBER(Dirent, name), sizeof(Node_rwx), alignof(Node_rwx),
            ORBELN_STAMPED_MEMBER(Node_rwx, readable), ORBELN_STAMPED_MEMBER(Node_rwx, writeable),
            ORBELN_STAMPED_MEMBER(Node_rwx, executable), sizeof(Stat), alignof(Stat),
            ORBELN_STAMPED_MEMBER(Stat, size), ORBELN_STAMPED_MEMBER(Stat, node_type),
            ORBELN_STAMPED_MEMBER(Stat, rwx), ORBELN_STAMPED_MEMBER(Stat, inode),
            ORBELN_STAMPED_MEMBER(Stat, device), ORBELN_STAMPED_MEMBER(Stat, modification_time),
            sizeof(Timestamp), alignof(Timestamp), ORBELN_STAMPED_MEMBER(Timestamp, value),
            /* The handle base and the capability value. */
            sizeof(Vfs_handle), alignof(Vfs_handle),
            ORBELN_STAMPED_MEMBER(Vfs_handle, _dir_service),
            ORBELN_STAMPED_MEMBER(Vfs_handle, _io_service),
            ORBELN_STAMPED_MEMBER(Vfs_handle, _allocator),
            ORBELN_STAMPED_MEMBER(Vfs_handle, _seek_offset),
            ORBELN_STAMPED_MEMBER(Vfs_handle, _flags),
            ORBELN_STAMPED_MEMBER(Vfs_handle, _host_word),
            ORBELN_STAMPED_MEMBER(Vfs_handle, _read_ready_handler), sizeof(Native_capability),
            alignof(Native_capability), ORBELN_STAMPED_MEMBER(Native_capability, _record)));
    }

#pragma GCC diagnostic pop
#undef ORBELN_STAMPED_MEMBER
};

} // namespace Orbeln

namespace Vfs {

/* The stamp of the layouts this translation unit was compiled with. */
inline constexpr std::uint32_t BINARY_INTERFACE_STAMP = Orbeln::Binary_interface::stamp();

/* The ELF note that carries the stamp: owner "Orbeln", type 1, the stamp as its 4 bytes. */
struct Binary_interface_note {
    static constexpr char OWNER[] = "Orbeln";
    static constexpr std::uint32_t TYPE = 1;

    std::uint32_t owner_size;
    std::uint32_t stamp_size;
    std::uint32_t type;
    char owner[8];
    std::uint32_t stamp;
};

namespace {

/* This unit's note, in a section the linker gathers into the library's note segment. */
[[gnu::used, gnu::section(".note.orbeln.vfs")]]
#if __has_cpp_attribute(clang::no_sanitize)
/* Left as it is: AddressSanitizer would pad it and align it to 32 bytes, no note any more. */
[[clang::no_sanitize("address")]]
#endif
alignas(4) constexpr Binary_interface_note binary_interface_note{
    sizeof Binary_interface_note::OWNER, sizeof(std::uint32_t), Binary_interface_note::TYPE,
    "Orbeln", BINARY_INTERFACE_STAMP};

} // namespace

} // namespace Vfs
