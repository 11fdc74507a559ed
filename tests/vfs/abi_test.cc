#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <gtest/gtest.h>

#include <test_file_system.h>
#include <vfs/dirent.h>
#include <vfs/file_system_factory.h>
#include <vfs/single_vfs_dir_handle.h>
#include <vtable_slot.h>

namespace {

using namespace Vfs;

/* Record layouts. */

static_assert(sizeof(Dirent) == 144);
// The fields follow each other without gaps: fileno in bytes 0 to 7, type in 8 to 11, rwx in 12 to
// 14, and name from 15. The name ends at 15 + 128 = 143, which leaves one unused byte at the end
// of the 144.
static_assert(offsetof(Dirent, fileno) == 0);
static_assert(offsetof(Dirent, type) == 8);
static_assert(offsetof(Dirent, rwx) == 12);
static_assert(offsetof(Dirent, name) == 15);
// A directory entry's type is the node type plus one here (0 gives 1, 2 gives 3), which keeps 0
// free for DIRENT_END.
static_assert(dirent_type_of(DIRECTORY) == 1 && dirent_type_of(DATA_FILE) == 3);
static_assert(sizeof(Dirent::name) == 128);

// Three one-byte members without padding, which is what lets the name in Dirent start at the odd
// offset 12 + 3 = 15.
static_assert(sizeof(Node_rwx) == 3);
static_assert(offsetof(Node_rwx, readable) == 0);
static_assert(offsetof(Node_rwx, writeable) == 1);
static_assert(offsetof(Node_rwx, executable) == 2);

using Stat = Directory_service::Stat;
// offsetof is guaranteed by the language for standard-layout types, so this condition backs the
// offsets checked below.
static_assert(std::is_standard_layout_v<Stat>);
static_assert(offsetof(Stat, size) == 0);
static_assert(offsetof(Stat, node_type) == 8);
// The three bytes end at 15, and one byte of padding brings inode to its 8-byte boundary at 16.
static_assert(offsetof(Stat, rwx) == 12);
static_assert(offsetof(Stat, inode) == 16);
static_assert(offsetof(Stat, device) == 24);
static_assert(offsetof(Stat, modification_time) == 32);
static_assert(sizeof(Stat) == 40);
static_assert(sizeof(Timestamp) == 8);

// Eight words of 8 bytes: the pointer to the virtual table and seven fields, with the 32-bit flags
// padded to a full word. The Layout test below reads them one by one.
static_assert(sizeof(Vfs_handle) == 64);

/* The root directory handle adds its node type, access flags and a reference to the file
 * system's name, not a copy of it. */
static_assert(sizeof(Single_file_system::Single_vfs_dir_handle) ==
              sizeof(Vfs_handle) + sizeof(Node_type) + sizeof(Node_rwx) + 1 +
                  sizeof(Orbeln::Filename const *));

/* Enumerations: 32 bits wide, with fixed values. */

template <typename E>
constexpr bool is_32_bit = std::is_same_v<std::underlying_type_t<E>, std::uint32_t>;

// The underlying type must be exactly std::uint32_t, so a signed type of the same width fails as
// well.
static_assert(is_32_bit<Node_type> && is_32_bit<Dirent_type> && is_32_bit<Open_result> &&
              is_32_bit<Opendir_result> && is_32_bit<Openlink_result> && is_32_bit<Watch_result> &&
              is_32_bit<Stat_result> && is_32_bit<Unlink_result> && is_32_bit<Rename_result> &&
              is_32_bit<Read_result> && is_32_bit<Write_result> && is_32_bit<Sync_result> &&
              is_32_bit<Ftruncate_result>);

// DIRECTORY and DIRENT_END are both 0, so a node type copied unconverted into an entry would make
// a directory read as the end of the listing.
static_assert(DIRECTORY == 0 && DATA_FILE == 2 && DIRENT_END == 0);
// Zero is an error here and success is 7, so a result has to be compared by name and not tested as
// a truth value.
static_assert(OPEN_ERR_NO_ENTRY == 0 && OPEN_OK == 7);
static_assert(OPENDIR_ERR_NO_ENTRY == 0 && OPENDIR_ERR_OUT_OF_RAM == 4 &&
              OPENDIR_ERR_OUT_OF_CAPS == 5 && OPENDIR_ERR_NO_PERM == 6 && OPENDIR_OK == 7);
static_assert(OPENLINK_ERR_NO_PERM == 6);
static_assert(WATCH_ERR_NO_ENTRY == 0 && WATCH_ERR_NOT_WATCHABLE == 1);
// STAT_ERR_NO_ENTRY is 1, whereas the no-entry errors of open, opendir, watch, unlink and rename
// are 0; the numbers cannot be carried from one result type to another.
static_assert(STAT_ERR_NO_ENTRY == 1 && STAT_OK == 3);
static_assert(UNLINK_ERR_NO_ENTRY == 0 && UNLINK_ERR_NO_PERM == 1);
static_assert(RENAME_ERR_NO_ENTRY == 0 && RENAME_ERR_NO_PERM == 2);
static_assert(READ_ERR_INVALID == 1 && READ_ERR_UNSUPPORTED == 2 && READ_OK == 4);
static_assert(WRITE_ERR_INVALID == 1 && WRITE_ERR_UNSUPPORTED == 2);
static_assert(SYNC_ERR_INVALID == 1 && SYNC_OK == 2);
static_assert(FTRUNCATE_ERR_NO_PERM == 0);

/* The values a writable file system needs, in the numbers the listed ones leave free; the open
 * operations share each value's meaning. */
static_assert(OPEN_ERR_NAME_TOO_LONG == 1 && OPEN_ERR_NO_SPACE == 2 && OPEN_ERR_EXISTS == 3 &&
              OPEN_ERR_OUT_OF_RAM == 4 && OPEN_ERR_OUT_OF_CAPS == 5 && OPEN_ERR_NO_PERM == 6);
static_assert(OPENDIR_ERR_NAME_TOO_LONG == 1 && OPENDIR_ERR_NO_SPACE == 2 &&
              OPENDIR_ERR_EXISTS == 3);
static_assert(OPENLINK_ERR_NO_ENTRY == 0 && OPENLINK_ERR_NAME_TOO_LONG == 1 &&
              OPENLINK_ERR_NO_SPACE == 2 && OPENLINK_ERR_EXISTS == 3 &&
              OPENLINK_ERR_OUT_OF_RAM == 4 && OPENLINK_ERR_OUT_OF_CAPS == 5 && OPENLINK_OK == 7);
static_assert(WATCH_OK == 2);
static_assert(UNLINK_OK == 2 && UNLINK_ERR_NOT_EMPTY == 3);
static_assert(RENAME_OK == 1);
static_assert(READ_ERR_WOULD_BLOCK == 0);
static_assert(WRITE_OK == 0 && WRITE_ERR_WOULD_BLOCK == 3 && WRITE_ERR_NO_SPACE == 4);
static_assert(FTRUNCATE_OK == 1 && FTRUNCATE_ERR_NO_SPACE == 2);

/* Slots 0 and 1 of every table hold the two destructor entries. */

TEST(Slots, directory_service_and_file_system) {
    using D = Directory_service;
    using S = Single_file_system;
    // The two close overloads share a name, so a cast to the exact member type picks the one
    // meant: slot 7 for an open handle, slot 9 for a watch handle.
    Slot_case const cases[]{
        {"dataspace", slot(&D::dataspace), 2},
        {"release", slot(&D::release), 3},
        {"open", slot(&D::open), 4},
        {"opendir", slot(&D::opendir), 5},
        {"openlink", slot(&D::openlink), 6},
        {"close handle", slot(static_cast<void (D::*)(Vfs_handle *)>(&D::close)), 7},
        {"watch", slot(&D::watch), 8},
        {"close watch handle", slot(static_cast<void (D::*)(Vfs_watch_handle *)>(&D::close)), 9},
        {"stat", slot(&D::stat), 10},
        {"unlink", slot(&D::unlink), 11},
        {"rename", slot(&D::rename), 12},
        {"num_dirent", slot(&D::num_dirent), 13},
        {"directory", slot(&D::directory), 14},
        {"leaf_path", slot(&D::leaf_path), 15},
        {"apply_config", slot(&File_system::apply_config), 16},
        {"type", slot(&File_system::type), 17},
        /* The single-file file system's overrides keep the interface's slots ... */
        {"single dataspace", slot(&S::dataspace), 2},
        {"single release", slot(&S::release), 3},
        {"single opendir", slot(&S::opendir), 5},
        {"single close handle", slot(static_cast<void (S::*)(Vfs_handle *)>(&S::close)), 7},
        {"single stat", slot(&S::stat), 10},
        {"single unlink", slot(&S::unlink), 11},
        {"single rename", slot(&S::rename), 12},
        {"single num_dirent", slot(&S::num_dirent), 13},
        {"single directory", slot(&S::directory), 14},
        {"single leaf_path", slot(&S::leaf_path), 15},
        /* ... and its I/O overrides follow in the first table, in declaration order. */
        {"single complete_read", slot(&S::complete_read), 18},
        {"single write", slot(&S::write), 19},
        {"single read_ready", slot(&S::read_ready), 20},
        {"single write_ready", slot(&S::write_ready), 21},
        {"single notify_read_ready", slot(&S::notify_read_ready), 22},
        {"single ftruncate", slot(&S::ftruncate), 23},
        {"single complete_sync", slot(&S::complete_sync), 24},
    };
    check_slots(cases);
}

TEST(Slots, file_io_service) {
    using F = File_io_service;
    // This interface has a table of its own, with numbering that starts again at 2. The
    // single-file file system's write therefore has slot 19 in its first table but overrides slot
    // 2 here.
    Slot_case const cases[]{
        {"write", slot(&F::write), 2},
        {"queue_read", slot(&F::queue_read), 3},
        {"complete_read", slot(&F::complete_read), 4},
        {"read_ready", slot(&F::read_ready), 5},
        {"write_ready", slot(&F::write_ready), 6},
        {"notify_read_ready", slot(&F::notify_read_ready), 7},
        {"ftruncate", slot(&F::ftruncate), 8},
        {"queue_sync", slot(&F::queue_sync), 9},
        {"complete_sync", slot(&F::complete_sync), 10},
        {"update_modification_timestamp", slot(&F::update_modification_timestamp), 11},
    };
    check_slots(cases);
}

TEST(Slots, factory_and_handles) {
    Slot_case const cases[]{
        {"factory create", slot(&File_system_factory::create), 2},
        {"handle base handler", slot(&Vfs_handle::handler), 2},
    };
    check_slots(cases);
    {
        SCOPED_TRACE("Single_vfs_handle");
        check_single_file_handle_slots<Single_file_system::Single_vfs_handle>();
    }
    {
        SCOPED_TRACE("Single_vfs_dir_handle");
        check_single_file_handle_slots<Single_file_system::Single_vfs_dir_handle>();
    }
}

// Fills the fields with values that differ from each other, then reads the object as raw words, so
// that two swapped fields of equal size are noticed.
TEST(Layout, the_handle_base_holds_its_seven_fields_in_order) {
    Test_file_system fs(DATA_FILE, {true, false, false}, "libusb");
    Counting_allocator alloc;
    Handle_record record;
    Recording_handle handle(fs, fs, alloc, record, {READ_OK, WRITE_ERR_INVALID, SYNC_OK, 1, 1, 1});
    handle.seek(0x1122'3344'5566'7788);
    // A bare number serves as the address, because the test compares the stored pointer and does
    // not use what it points to.
    auto *const response = reinterpret_cast<Read_ready_response_handler *>(0x4000);
    handle.handler(response);

    // Copies 8 bytes at a byte offset from the start of the whole Recording_handle, so the
    // readings rely on the Vfs_handle base lying at that start.
    auto const word = [&](std::size_t offset) {
        std::uint64_t w;
        std::memcpy(&w, reinterpret_cast<char const *>(&handle) + offset, sizeof w);
        return w;
    };
    auto const address = [](void const *p) { return std::uint64_t(std::uintptr_t(p)); };

    /* Offset 0 holds the pointer to the virtual table. */
    EXPECT_EQ(word(8), address(static_cast<Directory_service *>(&fs)));
    // The file system has both services as bases, so this cast moves the pointer to the second one
    // and the word differs from the one at offset 8.
    EXPECT_EQ(word(16), address(static_cast<File_io_service *>(&fs)));
    EXPECT_EQ(word(24), address(&alloc));
    EXPECT_EQ(word(32), 0x1122'3344'5566'7788u);
    // The mask keeps the low half, bytes 40 to 43 on a little-endian machine; the four bytes after
    // them are padding and may hold anything.
    EXPECT_EQ(word(40) & 0xffff'ffff, 0u); /* the 32-bit flags */
    // The host word, which the test does not set, so its initial value of all ones shows.
    EXPECT_EQ(word(48), UINT64_MAX);
    EXPECT_EQ(word(56), address(response));
}

} // namespace
