#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <allocation_count.h>
#include <hosted/heap.h>
#include <orbeln/exception.h>
#include <record_bytes.h>
#include <string_fields.h>
#include <test_file_system.h>
#include <vfs/dirent.h>

namespace {

using namespace Vfs;

// Not zero, because most of a record is zeros and a zeroed buffer would hide bytes that a read
// failed to write.
constexpr unsigned char MARKER = 0xc3;
constexpr std::uint64_t SENTINEL = 0xdead'beef'0bad'cafe;
Vfs_handle *const HANDLE_SENTINEL = reinterpret_cast<Vfs_handle *>(0x5a5a5a5a);

/* A record's bytes up to its last, as the root handle's read must leave them. */
constexpr std::size_t UP_TO_LAST = 143;

// Opens a root directory handle before each test and closes it afterwards, while the file system
// and the heap that supplied it still exist.
struct Dir_handle_test : testing::Test {
    Test_file_system fs{DATA_FILE, {true, false, false}, "libusb"};
    Hosted::Heap heap;
    Vfs_handle *handle = nullptr;

    void SetUp() override { ASSERT_EQ(fs.opendir("/", false, &handle, heap), OPENDIR_OK); }
    // GoogleTest runs this even when SetUp has failed; handle is then still null, which close
    // accepts.
    void TearDown() override { fs.close(handle); }

    // A record carries the address of its handle as the file number, so the expected value is
    // known once the handle is open.
    std::uint64_t fileno() const { return reinterpret_cast<std::uintptr_t>(handle); }

    /* Reads through the file system, as the host does, into a marked buffer. */
    Read_result read(std::vector<unsigned char> &buffer, std::uint64_t &count) {
        return fs.complete_read(handle, {reinterpret_cast<char *>(buffer.data()), buffer.size()},
                                count);
    }
};

TEST_F(Dir_handle_test, buffer_sizes) {
    struct Case {
        std::size_t size;
        Read_result result;
        std::uint64_t count;
    };
    static Case const cases[]{
        {0, READ_ERR_INVALID, 0}, {143, READ_ERR_INVALID, 0}, {144, READ_OK, 144},
        {145, READ_OK, 144},      {1000, READ_OK, 144},
    };
    auto const record = record_bytes(fileno(), 3, {true, false, false}, "libusb", UP_TO_LAST);
    for (Case const &c : cases) {
        SCOPED_TRACE(c.size);
        std::vector<unsigned char> buffer(c.size, MARKER);
        std::uint64_t count = SENTINEL;
        std::size_t const attempts = heap.attempts();
        Allocation_probe const probe;

        EXPECT_EQ(read(buffer, count), c.result);
        EXPECT_EQ(count, c.count);
        probe.expect_none();
        EXPECT_EQ(heap.attempts(), attempts);

        std::size_t const written = c.result == READ_OK ? record.size() : 0;
        if (written) {
            EXPECT_EQ(std::memcmp(buffer.data(), record.data(), written), 0);
        }
        for (std::size_t i = written; i < buffer.size(); i++)
            ASSERT_EQ(buffer[i], MARKER) << "byte " << i;
    }
}

TEST_F(Dir_handle_test, seek_positions_below_144_give_the_file_later_ones_the_end) {
    struct Case {
        std::uint64_t seek;
        bool file;
    };
    static Case const cases[]{{0, true},    {1, true},    {143, true},       {144, false},
                              {288, false}, {145, false}, {1u << 20, false}, {UINT64_MAX, false}};
    auto const file = record_bytes(fileno(), 3, {true, false, false}, "libusb", UP_TO_LAST);
    auto const end = record_bytes(fileno(), DIRENT_END, {false, false, false}, "", UP_TO_LAST);
    for (Case const &c : cases) {
        SCOPED_TRACE(c.seek);
        handle->seek(c.seek);
        std::vector<unsigned char> buffer(144, MARKER);
        std::uint64_t count = SENTINEL;
        ASSERT_EQ(read(buffer, count), READ_OK);
        EXPECT_EQ(count, 144u);
        EXPECT_EQ(std::memcmp(buffer.data(), (c.file ? file : end).data(), 143), 0);
        EXPECT_EQ(buffer[143], MARKER);
        EXPECT_EQ(handle->seek(), c.seek);
    }
}

TEST_F(Dir_handle_test, writes_are_refused_and_it_is_always_ready) {
    char bytes[200]{};
    std::uint64_t count = SENTINEL;
    EXPECT_EQ(fs.write(handle, {bytes, sizeof bytes}, count), WRITE_ERR_INVALID);
    // Unlike a refused read, a refused write leaves the count as it was.
    EXPECT_EQ(count, SENTINEL);
    EXPECT_TRUE(fs.read_ready(*handle));
    EXPECT_TRUE(fs.write_ready(*handle));
    EXPECT_TRUE(fs.notify_read_ready(handle));
    EXPECT_EQ(fs.complete_sync(handle), SYNC_OK);
}

TEST_F(Dir_handle_test, handles_open_at_once_carry_different_filenos) {
    Vfs_handle *second = nullptr;
    // The empty path means the root as well, so this is a second handle on the same directory.
    ASSERT_EQ(fs.opendir("", false, &second, heap), OPENDIR_OK);
    ASSERT_NE(second, handle);
    std::vector<unsigned char> buffer(144, MARKER);
    std::uint64_t count = 0;
    ASSERT_EQ(fs.complete_read(second, {reinterpret_cast<char *>(buffer.data()), 144}, count),
              READ_OK);
    std::uint64_t fileno_of_second;
    std::memcpy(&fileno_of_second, buffer.data(), 8);
    EXPECT_EQ(fileno_of_second, reinterpret_cast<std::uintptr_t>(second));
    // One block from SetUp and one from this test; closing the second must leave the first in
    // place.
    EXPECT_EQ(heap.blocks_outstanding(), 2u);
    fs.close(second);
    EXPECT_EQ(heap.blocks_outstanding(), 1u);
}

TEST(Dir_handle, the_record_shows_the_file_systems_node_and_name) {
    std::string const name_15(15, 'f'), name_16(16, 's'), name_47(47, 'v'), name_63(63, 'q');
    /* Well-formed (its last stored byte is a NUL), with the text "ab" and other bytes behind it. */
    char const behind_nul[] = "ab\0junk behind the end of the text";
    struct Case {
        char const *name;
        Node_type node_type;
        Node_rwx rwx;
        Orbeln::Filename filename;
        std::uint32_t dirent_type;
        std::string dirent_name;
    };
    Case const cases[]{
        {"data file", DATA_FILE, {true, false, false}, "libusb", 3, "libusb"},
        {"directory", DIRECTORY, {false, true, true}, "d", 1, "d"},
        {"node type 1", Node_type(1), {true, true, true}, "x", 2, "x"},
        {"node type 3", Node_type(3), {false, false, true}, "x", 4, "x"},
        {"node type 4 is unknown", Node_type(4), {true, false, false}, "x", DIRENT_END, "x"},
        {"largest node type", Node_type(UINT32_MAX), {true, false, false}, "x", DIRENT_END, "x"},
        {"63-character name", DATA_FILE, {true, false, false}, name_63.c_str(), 3, name_63},
        {"empty name", DATA_FILE, {true, false, false}, "", 3, ""},
        {"15-character name", DATA_FILE, {true, false, false}, name_15.c_str(), 3, name_15},
        {"16-character name", DATA_FILE, {true, false, false}, name_16.c_str(), 3, name_16},
        {"47-character name", DATA_FILE, {true, false, false}, name_47.c_str(), 3, name_47},
        {"bytes behind the name's NUL",
         DATA_FILE,
         {true, false, false},
         Orbeln::String_fields::stored<64>(behind_nul, sizeof behind_nul, sizeof behind_nul),
         3,
         "ab"},
        {"ill-formed name",
         DATA_FILE,
         {true, false, false},
         Orbeln::String_fields::stored<64>("libusb", 7, 65),
         3,
         ""},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.name);
        Test_file_system fs(c.node_type, c.rwx, c.filename);
        Hosted::Heap heap;
        Vfs_handle *handle = nullptr;
        ASSERT_EQ(fs.opendir("/", false, &handle, heap), OPENDIR_OK);

        std::vector<unsigned char> buffer(144, MARKER);
        std::uint64_t count = 0;
        ASSERT_EQ(fs.complete_read(handle, {reinterpret_cast<char *>(buffer.data()), 144}, count),
                  READ_OK);
        auto const expected = record_bytes(reinterpret_cast<std::uintptr_t>(handle), c.dirent_type,
                                           c.rwx, c.dirent_name, UP_TO_LAST);
        EXPECT_EQ(std::memcmp(buffer.data(), expected.data(), expected.size()), 0);
        fs.close(handle);
        EXPECT_EQ(heap.blocks_outstanding(), 0u);
    }
}

TEST(Dirent, gives_its_name_up_to_the_nul_and_its_nodes_type) {
    Dirent d{};
    // The 11 bytes are six characters, a NUL and "junk", which must not appear in the text.
    std::memcpy(d.name, "libusb\0junk", 11);
    EXPECT_EQ(d.name_text(), "libusb");
    // Now no NUL is left in the field, so the text has to stop at the field's end after 128
    // characters instead of running on.
    std::memset(d.name, 'n', sizeof(d.name));
    EXPECT_EQ(d.name_text(), std::string(128, 'n'));
    // For these four types, node_type() undoes dirent_type_of: 2 is stored as 3 and comes back as
    // 2.
    for (Node_type t : {DIRECTORY, Node_type(1), DATA_FILE, Node_type(3)}) {
        d.type = dirent_type_of(t);
        EXPECT_EQ(d.node_type(), t);
    }
}

TEST(Opendir, only_the_root_without_create_opens) {
    struct Case {
        char const *path;
        bool create;
        Opendir_result result;
    };
    // The path is judged before the create flag: "/libusb" with create gives the no-entry error,
    // and the permission error is left to the root's two spellings. "//" and "/." do not count as
    // the root.
    static Case const cases[]{
        {"", false, OPENDIR_OK},
        {"/", false, OPENDIR_OK},
        {"", true, OPENDIR_ERR_NO_PERM},
        {"/", true, OPENDIR_ERR_NO_PERM},
        {"//", false, OPENDIR_ERR_NO_ENTRY},
        {"//", true, OPENDIR_ERR_NO_ENTRY},
        {"/libusb", false, OPENDIR_ERR_NO_ENTRY},
        {"/libusb", true, OPENDIR_ERR_NO_ENTRY},
        {"/other", true, OPENDIR_ERR_NO_ENTRY},
        {"/.", false, OPENDIR_ERR_NO_ENTRY},
    };
    Test_file_system fs{DATA_FILE, {true, false, false}, "libusb"};
    for (Case const &c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.create ? " create" : ""));
        Hosted::Heap heap;
        Vfs_handle *handle = HANDLE_SENTINEL;
        // Made after the trace text and the heap, so what it sees is opendir alone: the handle's
        // memory must come from the allocator passed in and not from the global operator new.
        Allocation_probe const probe;
        EXPECT_EQ(fs.opendir(c.path, c.create, &handle, heap), c.result);
        probe.expect_none();
        if (c.result != OPENDIR_OK) {
            EXPECT_EQ(handle, HANDLE_SENTINEL);
            // A refusal comes before any allocation is tried, so there is nothing to give back.
            EXPECT_EQ(heap.attempts(), 0u);
            continue;
        }
        // Stops the test here if no handle was stored, since the lines below would use the
        // sentinel as an object.
        ASSERT_NE(handle, HANDLE_SENTINEL);
        EXPECT_EQ(heap.blocks_outstanding(), 1u);
        EXPECT_EQ(&handle->dir_service(), static_cast<Directory_service *>(&fs));
        EXPECT_EQ(&handle->io_service(), static_cast<File_io_service *>(&fs));
        EXPECT_EQ(&handle->allocator(), &heap);
        EXPECT_EQ(handle->seek(), 0u);
        EXPECT_EQ(handle->flags(), 0);
        fs.close(handle);
        EXPECT_EQ(heap.blocks_outstanding(), 0u);
    }
}

TEST(Opendir, exhausted_quotas_become_results) {
    struct Case {
        Hosted::Fault fault;
        Opendir_result result;
    };
    static Case const cases[]{{Hosted::Fault::OUT_OF_RAM, OPENDIR_ERR_OUT_OF_RAM},
                              {Hosted::Fault::OUT_OF_CAPS, OPENDIR_ERR_OUT_OF_CAPS}};
    Test_file_system fs{DATA_FILE, {true, false, false}, "libusb"};
    for (Case const &c : cases) {
        SCOPED_TRACE(int(c.fault));
        Hosted::Heap heap;
        // Makes the heap's first allocation fail, which is the one for the handle.
        heap.fail_nth(1, c.fault);
        Vfs_handle *handle = HANDLE_SENTINEL;
        EXPECT_EQ(fs.opendir("/", false, &handle, heap), c.result);
        EXPECT_EQ(handle, HANDLE_SENTINEL);
        // One attempt shows that opendir neither tries again nor allocates anything else after the
        // failure.
        EXPECT_EQ(heap.attempts(), 1u);
        EXPECT_EQ(heap.blocks_outstanding(), 0u);
        EXPECT_EQ(heap.bytes_outstanding(), 0u);
    }
}

TEST(Opendir, quotas_too_small_for_the_handle_become_results) {
    struct Case {
        std::size_t ram;
        std::size_t caps;
        Opendir_result result;
    };
    // The Vfs_handle base alone takes 64 bytes, so 8 bytes of RAM cannot hold a handle. In the
    // second case memory is unlimited, but no capability may be used.
    static Case const cases[]{{8, Hosted::Heap::UNLIMITED, OPENDIR_ERR_OUT_OF_RAM},
                              {Hosted::Heap::UNLIMITED, 0, OPENDIR_ERR_OUT_OF_CAPS}};
    Test_file_system fs{DATA_FILE, {true, false, false}, "libusb"};
    for (Case const &c : cases) {
        SCOPED_TRACE(c.result);
        Hosted::Heap heap(c.ram, c.caps);
        Vfs_handle *handle = HANDLE_SENTINEL;
        EXPECT_EQ(fs.opendir("/", false, &handle, heap), c.result);
        EXPECT_EQ(handle, HANDLE_SENTINEL);
        EXPECT_EQ(heap.blocks_outstanding(), 0u);
    }
}

/* An allocator whose allocation throws something other than an exhausted quota. */
template <typename E>
class Throwing_allocator : public Orbeln::Allocator {
public:
    void *alloc(std::size_t) override { throw E{}; }
    // Has nothing to do, because alloc does not hand out any block.
    void free(void *) override {}
};

TEST(Opendir, other_exceptions_pass_to_the_caller) {
    Test_file_system fs{DATA_FILE, {true, false, false}, "libusb"};
    Vfs_handle *handle = HANDLE_SENTINEL;

    // opendir turns the two exhausted quotas into results; any other exception has to leave it as
    // thrown, with the out-parameter untouched.
    Throwing_allocator<Orbeln::Exception> framework_error;
    EXPECT_THROW(fs.opendir("/", false, &handle, framework_error), Orbeln::Exception);
    EXPECT_EQ(handle, HANDLE_SENTINEL);

    // An int is unrelated to the framework's exception types, so a handler that caught everything
    // would be noticed here.
    Throwing_allocator<int> other;
    EXPECT_THROW(fs.opendir("/", false, &handle, other), int);
    EXPECT_EQ(handle, HANDLE_SENTINEL);
}

} // namespace
