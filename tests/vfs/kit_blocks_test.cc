/* The kit's building blocks for file systems of several nodes. */
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <allocation_count.h>
#include <hosted/heap.h>
#include <record_bytes.h>
#include <test_file_system.h>
#include <vfs/list_dir_handle.h>
#include <vfs/path_names.h>

namespace {

using namespace Vfs;

constexpr unsigned char MARKER = 0xc3;
constexpr std::uint64_t SENTINEL = 0xdead'beef'0bad'cafe;

/* A file system of several nodes whose namespace answers nothing; the tests open its handles. */
class Nodes_file_system : public Node_file_system {
public:
    Orbeln::Capability<Orbeln::Dataspace> dataspace(char const *) override { return {}; }
    void release(char const *, Orbeln::Capability<Orbeln::Dataspace>) override {}
    Open_result open(char const *, std::uint32_t, Vfs_handle **, Orbeln::Allocator &) override {
        return OPEN_ERR_NO_ENTRY;
    }
    Opendir_result opendir(char const *, bool, Vfs_handle **, Orbeln::Allocator &) override {
        return OPENDIR_ERR_NO_ENTRY;
    }
    Stat_result stat(char const *, Stat &) override { return STAT_ERR_NO_ENTRY; }
    Unlink_result unlink(char const *) override { return UNLINK_ERR_NO_ENTRY; }
    Rename_result rename(char const *, char const *) override { return RENAME_ERR_NO_ENTRY; }
    std::uint64_t num_dirent(char const *) override { return 0; }
    bool directory(char const *) override { return false; }
    char const *leaf_path(char const *) override { return nullptr; }
    char const *type() override { return "nodes"; }
};

/* A list of entries given as a table. */
struct Table_list : Dir_list {
    std::vector<Dir_entry> entries;

    bool entry(std::uint64_t index, Dir_entry &out) const override {
        if (index >= entries.size())
            return false;
        out = entries[index];
        return true;
    }
};

/* A handle that keeps every default and answers the four it must with fixed values. */
class Plain_node_handle : public Node_file_system::Node_handle {
public:
    using Node_handle::Node_handle;
    Read_result read(Orbeln::Byte_range_ptr const &, std::uint64_t &) override {
        return READ_ERR_UNSUPPORTED;
    }
    Write_result write(Orbeln::Const_byte_range_ptr const &, std::uint64_t &out) override {
        out = 3;
        return WRITE_OK;
    }
    bool read_ready() const override { return false; }
    bool write_ready() const override { return true; }
};

TEST(Node_file_system, forwards_to_the_handle_and_answers_null_handles) {
    Nodes_file_system fs;
    Hosted::Heap heap;
    Vfs_handle *const h = new (heap) Plain_node_handle(fs, heap);
    std::uint64_t count = SENTINEL;
    char byte = 0;
    EXPECT_EQ(fs.write(h, {&byte, 1}, count), WRITE_OK);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(fs.complete_read(h, {&byte, 1}, count), READ_ERR_UNSUPPORTED);
    EXPECT_FALSE(fs.read_ready(*h));
    EXPECT_TRUE(fs.write_ready(*h));
    EXPECT_TRUE(fs.notify_read_ready(h));
    EXPECT_EQ(fs.ftruncate(h, 0), FTRUNCATE_ERR_NO_PERM);
    EXPECT_EQ(fs.complete_sync(h), SYNC_OK);
    EXPECT_TRUE(fs.update_modification_timestamp(h, {5}));

    count = SENTINEL;
    EXPECT_EQ(fs.write(nullptr, {&byte, 1}, count), WRITE_ERR_INVALID);
    EXPECT_EQ(fs.complete_read(nullptr, {&byte, 1}, count), READ_ERR_INVALID);
    EXPECT_EQ(count, SENTINEL);
    EXPECT_FALSE(fs.notify_read_ready(nullptr));
    EXPECT_EQ(fs.ftruncate(nullptr, 0), FTRUNCATE_ERR_NO_PERM);
    EXPECT_EQ(fs.complete_sync(nullptr), SYNC_ERR_INVALID);
    EXPECT_FALSE(fs.update_modification_timestamp(nullptr, {5}));

    Nodes_file_system other;
    other.close(h);
    EXPECT_EQ(heap.blocks_outstanding(), 1u) << "a foreign handle stays";
    fs.close(h);
    EXPECT_EQ(heap.blocks_outstanding(), 0u);
}

TEST(Write_dirent, writes_all_144_bytes_with_the_name_cut_and_ended) {
    std::string const long_name(200, 'n');
    struct Case {
        char const *what;
        Dir_entry const *entry;
        std::vector<unsigned char> expected;
    };
    Dir_entry const file{"scratch", DATA_FILE, {true, true, false}};
    Dir_entry const dir{"d", DIRECTORY, {true, false, true}};
    Dir_entry const cut{long_name.c_str(), DATA_FILE, {true, false, false}};
    Dir_entry const odd{"x", static_cast<Node_type>(7), {true, false, false}};
    Case const cases[]{
        {"file", &file, record_bytes(42, 3, {true, true, false}, "scratch")},
        {"directory", &dir, record_bytes(42, 1, {true, false, true}, "d")},
        {"name cut to 127", &cut,
         record_bytes(42, 3, {true, false, false}, long_name.substr(0, 127))},
        {"type outside the node types", &odd, record_bytes(42, 0, {true, false, false}, "x")},
        {"end", nullptr, record_bytes(42, 0, {}, "")},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned char> buffer(sizeof(Dirent) + 8, MARKER);
        write_dirent(reinterpret_cast<char *>(buffer.data()), 42, c.entry);
        EXPECT_EQ(std::vector<unsigned char>(buffer.begin(), buffer.begin() + sizeof(Dirent)),
                  c.expected);
        EXPECT_EQ(buffer[sizeof(Dirent)], MARKER) << "nothing past the record";
    }
}

TEST(List_dir_handle, reads_entry_p_over_144_then_the_end_and_allocates_nothing) {
    Nodes_file_system fs;
    Hosted::Heap heap;
    Table_list list;
    list.entries = {{"a", DATA_FILE, {true, false, false}}, {"b", DIRECTORY, {true, true, true}}};
    Vfs_handle *const h = new (heap) List_dir_handle(fs, heap, list);
    std::uint64_t const fileno = reinterpret_cast<std::uintptr_t>(h);
    struct Case {
        std::uint64_t seek;
        std::vector<unsigned char> expected;
    };
    Case const cases[]{{0, record_bytes(fileno, 3, {true, false, false}, "a")},
                       {143, record_bytes(fileno, 3, {true, false, false}, "a")},
                       {144, record_bytes(fileno, 1, {true, true, true}, "b")},
                       {288, record_bytes(fileno, 0, {}, "")},
                       {1u << 20, record_bytes(fileno, 0, {}, "")}};
    std::size_t const held = heap.blocks_outstanding();
    for (Case const &c : cases) {
        SCOPED_TRACE(c.seek);
        std::vector<unsigned char> buffer(sizeof(Dirent) + 8, MARKER);
        std::uint64_t count = SENTINEL;
        h->seek(c.seek);
        ASSERT_EQ(
            fs.complete_read(h, {reinterpret_cast<char *>(buffer.data()), buffer.size()}, count),
            READ_OK);
        EXPECT_EQ(count, sizeof(Dirent));
        EXPECT_EQ(std::vector<unsigned char>(buffer.begin(), buffer.begin() + sizeof(Dirent)),
                  c.expected);
        EXPECT_EQ(buffer[sizeof(Dirent)], MARKER);
    }
    EXPECT_EQ(heap.blocks_outstanding(), held);
    std::vector<unsigned char> small(sizeof(Dirent) - 1, MARKER);
    std::uint64_t count = SENTINEL;
    EXPECT_EQ(fs.complete_read(h, {reinterpret_cast<char *>(small.data()), small.size()}, count),
              READ_ERR_INVALID);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(small, std::vector<unsigned char>(sizeof(Dirent) - 1, MARKER));
    count = SENTINEL;
    char byte = 0;
    EXPECT_EQ(fs.write(h, {&byte, 1}, count), WRITE_ERR_INVALID);
    EXPECT_EQ(count, SENTINEL);
    fs.close(h);
    EXPECT_EQ(heap.blocks_outstanding(), 0u);
}

/* The names a walk yields, joined by "|", and "!" at the end when it found the path malformed. */
std::string walk(std::string_view path) {
    Path_names names(path);
    std::string out;
    std::string_view name;
    while (names.next(name))
        out += (out.empty() ? "" : "|") + std::string(name);
    return names.malformed() ? out + "!" : out;
}

TEST(Path_names, walks_well_formed_paths_and_stops_at_malformed_ones) {
    struct Case {
        char const *path;
        char const *names;
    };
    Case const cases[]{{"", ""},        {"/", ""},    {"/a", "a"},    {"/a/bc/d", "a|bc|d"},
                       {"a", "!"},      {"a/b", "!"}, {"//", "!"},    {"/a/", "!"},
                       {"/a//b", "a!"}, {"//a", "!"}, {"/a/b/", "a!"}};
    for (Case const &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(walk(c.path), c.names);
    }
}

TEST(Path_names, split_gives_the_parent_and_the_leaf) {
    struct Case {
        char const *path;
        bool split;
        char const *parent;
        char const *leaf;
    };
    Case const cases[]{
        {"/a", true, "/", "a"}, {"/a/b", true, "/a", "b"}, {"/a/b/cd", true, "/a/b", "cd"},
        {"/", false, "", ""},   {"", false, "", ""},       {"/a/", false, "", ""},
        {"a/b", false, "", ""}};
    for (Case const &c : cases) {
        SCOPED_TRACE(c.path);
        Path_split s{};
        ASSERT_EQ(split_path(c.path, s), c.split);
        if (c.split) {
            EXPECT_EQ(s.parent, c.parent);
            EXPECT_EQ(s.leaf, c.leaf);
        }
    }
}

} // namespace
