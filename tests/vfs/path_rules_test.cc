/*
 * Checks what a single-file file system answers for a path. A table pairs configured file names
 * with paths and one of the answer sets; the first test builds a fresh file system for each row
 * and puts the path through stat, directory, num_dirent, leaf_path, unlink, rename and watch. The
 * second test fixes name and path and varies the type and rights, which stat must hand back
 * unchanged.
 */
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <allocation_count.h>
#include <string_fields.h>
#include <test_file_system.h>

namespace {

using namespace Vfs;

/* What every path operation answers for one path. */
struct Answers {
    Stat_result stat;
    bool stat_file; /* the record describes the file, not the root */
    bool directory;
    std::uint64_t num_dirent;
    bool leaf; /* leaf_path returns the path itself */
    Unlink_result unlink;
    bool rename_counts; /* as from or to of rename, the path gives RENAME_ERR_NO_PERM */
    Watch_result watch;
};

constexpr Answers AT_ROOT{STAT_OK,           false, true, 1, false, UNLINK_ERR_NO_ENTRY, false,
                          WATCH_ERR_NO_ENTRY};
constexpr Answers AT_FILE{
    STAT_OK, true, false, 0, true, UNLINK_ERR_NO_PERM, true, WATCH_ERR_NOT_WATCHABLE};
// Differs from AT_ROOT only in stat, directory and num_dirent; unlink, rename and watch answer for
// the root just as they do for a missing path.
constexpr Answers AT_NOTHING{STAT_ERR_NO_ENTRY, false, false, 0, false, UNLINK_ERR_NO_ENTRY, false,
                             WATCH_ERR_NO_ENTRY};
/* With an empty name, "/" is the root for stat/directory/num_dirent and the file for the rest. */
constexpr Answers AT_ROOT_AND_FILE{
    STAT_OK, false, true, 1, true, UNLINK_ERR_NO_PERM, true, WATCH_ERR_NOT_WATCHABLE};

enum class Name { LIBUSB, EMPTY, ILL_FORMED, LONG_63, CUT_FROM_70 };

// Two alphabets and then 'a' to 'k' (62 % 26 = 10); with the terminator they exactly fill the 64
// bytes of a Filename, so nothing is cut.
std::string const name_63 = [] {
    std::string s;
    for (int i = 0; i < 63; i++)
        s += char('a' + i % 26);
    return s;
}();
// As a Filename it is cut: 71 bytes with the terminator exceed 64, so 63 characters are kept, the
// same text as name_63.
std::string const name_70 = name_63 + "0123456";

Orbeln::Filename filename(Name name) {
    switch (name) {
    case Name::LIBUSB:
        return "libusb";
    case Name::EMPTY:
        return "";
    // The byte at index 2 is 'b', not NUL, so well_formed() is false and text() gives the empty
    // text.
    case Name::ILL_FORMED:
        /* "libusb" in the buffer, but a size that ends inside it. */
        return Orbeln::String_fields::stored<64>("libusb", 7, 3);
    case Name::LONG_63:
        return name_63.c_str();
    case Name::CUT_FROM_70:
        return name_70.c_str();
    }
    return "";
}

struct Path_case {
    Name name;
    std::string path;
    Answers answers;
};

// Must stay below name_63 and name_70, because dynamic initialization follows the order of
// definition. A path names the file when the text behind its first character equals the name:
// "xlibusb" leaves "libusb" and matches, while "libusb" leaves "ibusb" and does not.
Path_case const cases[]{
    {Name::LIBUSB, "", AT_ROOT},
    {Name::LIBUSB, "/", AT_ROOT},
    {Name::LIBUSB, "/libusb", AT_FILE},
    {Name::LIBUSB, "xlibusb", AT_FILE}, /* the first character is not examined */
    {Name::LIBUSB, "libusb", AT_NOTHING},
    {Name::LIBUSB, "/libusb/", AT_NOTHING},
    {Name::LIBUSB, "/LIBUSB", AT_NOTHING},
    {Name::LIBUSB, "//libusb", AT_NOTHING},
    {Name::LIBUSB, "/lib", AT_NOTHING},
    {Name::LIBUSB, "/libusc", AT_NOTHING},
    {Name::LIBUSB, "//", AT_NOTHING},
    {Name::LIBUSB, "/.", AT_NOTHING},
    {Name::LIBUSB, "/other", AT_NOTHING},

    {Name::EMPTY, "", AT_ROOT},
    {Name::EMPTY, "/", AT_ROOT_AND_FILE},
    {Name::EMPTY, "x", AT_FILE},
    {Name::EMPTY, "//", AT_NOTHING},
    {Name::EMPTY, "/libusb", AT_NOTHING},

    /* An ill-formed name reads as "", whatever its buffer holds. */
    {Name::ILL_FORMED, "", AT_ROOT},
    {Name::ILL_FORMED, "/", AT_ROOT_AND_FILE},
    {Name::ILL_FORMED, "x", AT_FILE},
    {Name::ILL_FORMED, "/libusb", AT_NOTHING},
    {Name::ILL_FORMED, "/li", AT_NOTHING},

    {Name::LONG_63, "/", AT_ROOT},
    {Name::LONG_63, "/" + name_63, AT_FILE},
    {Name::LONG_63, "x" + name_63, AT_FILE},
    {Name::LONG_63, name_63, AT_NOTHING},
    {Name::LONG_63, "/" + name_63.substr(0, 62), AT_NOTHING},
    {Name::LONG_63, "/" + name_63 + "a", AT_NOTHING},

    /* A longer configured text is cut: only its first 63 characters name the file. */
    {Name::CUT_FROM_70, "/" + name_70.substr(0, 63), AT_FILE},
    {Name::CUT_FROM_70, "/" + name_70, AT_NOTHING},
};

/* A path that names nothing for any of the names above. */
char const *const OTHER = "/zz-none";

constexpr Node_rwx FILE_RWX{true, false, true};

std::string row_name(Path_case const &c) {
    // Indexed by the value of Name, so the entries must keep the enumerators' order and a new
    // enumerator needs one here.
    static char const *const names[]{"libusb", "empty", "ill-formed", "63 characters",
                                     "cut from 70"};
    return std::string(names[int(c.name)]) + " name, path \"" + c.path + "\"";
}

TEST(Path_rules, every_operation_answers_by_the_two_rules) {
    for (Path_case const &c : cases) {
        SCOPED_TRACE(row_name(c));
        Test_file_system fs(DATA_FILE, FILE_RWX, filename(c.name));
        char const *const path = c.path.c_str();
        Answers const &a = c.answers;
        Allocation_probe const probe;

        Directory_service::Stat st;
        // The pattern makes a field that stat leaves unwritten fail the checks below.
        std::memset(&st, 0xa5, sizeof st);
        EXPECT_EQ(fs.stat(path, st), a.stat);
        // Checked even when stat reports no entry: the record must then still be filled like the
        // root's, a directory without rights and with inode 0.
        EXPECT_EQ(st.size, 0u);
        EXPECT_EQ(st.node_type, a.stat_file ? DATA_FILE : DIRECTORY);
        EXPECT_EQ(st.rwx.readable, a.stat_file);
        EXPECT_FALSE(st.rwx.writeable);
        EXPECT_EQ(st.rwx.executable, a.stat_file);
        EXPECT_EQ(st.inode, a.stat_file ? 1u : 0u);
        EXPECT_EQ(st.device, reinterpret_cast<std::uintptr_t>(&fs));
        EXPECT_EQ(st.modification_time.value, 0);

        EXPECT_EQ(fs.directory(path), a.directory);
        EXPECT_EQ(fs.num_dirent(path), a.num_dirent);
        // Pointers are compared, not texts: the answer must be the caller's own pointer.
        EXPECT_EQ(fs.leaf_path(path), a.leaf ? path : nullptr);
        EXPECT_EQ(fs.unlink(path), a.unlink);

        // OTHER names nothing, so path alone decides the result, whichever side it stands on.
        Rename_result const rename = a.rename_counts ? RENAME_ERR_NO_PERM : RENAME_ERR_NO_ENTRY;
        EXPECT_EQ(fs.rename(path, OTHER), rename);
        EXPECT_EQ(fs.rename(OTHER, path), rename);
        EXPECT_EQ(fs.rename(path, path), rename);

        // Never dereferenced; a failing watch must leave the caller's pointer as it was.
        Vfs_watch_handle *const sentinel = reinterpret_cast<Vfs_watch_handle *>(0x5a5a);
        Vfs_watch_handle *watch_handle = sentinel;
        Counting_allocator alloc;
        EXPECT_EQ(fs.watch(path, &watch_handle, alloc), a.watch);
        EXPECT_EQ(watch_handle, sentinel);
        EXPECT_EQ(alloc.allocs, 0u);

        probe.expect_none();
    }
}

TEST(Path_rules, the_record_of_the_file_carries_the_file_systems_properties) {
    struct Case {
        Node_type type;
        Node_rwx rwx;
    };
    // No two rights have the same values down the rows, so a swap of two of them is caught. A file
    // of type DIRECTORY must still show inode 1.
    static Case const cases[]{{DATA_FILE, {true, false, false}},
                              {DIRECTORY, {false, true, false}},
                              {Node_type(3), {true, true, true}}};
    for (Case const &c : cases) {
        SCOPED_TRACE(int(c.type));
        Test_file_system fs(c.type, c.rwx, "libusb");
        Directory_service::Stat st;
        ASSERT_EQ(fs.stat("/libusb", st), STAT_OK);
        EXPECT_EQ(st.node_type, c.type);
        EXPECT_EQ(st.rwx.readable, c.rwx.readable);
        EXPECT_EQ(st.rwx.writeable, c.rwx.writeable);
        EXPECT_EQ(st.rwx.executable, c.rwx.executable);
        EXPECT_EQ(st.inode, 1u);
    }
}

} // namespace
