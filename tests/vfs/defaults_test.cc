/*
 * Checks the behaviour the file-system interfaces supply themselves when a class does not override
 * it. Bare_file_system gives fixed answers for the other methods, so what the tests see of
 * openlink, watch, closing a watch handle, the queue methods and timestamps comes from the
 * interfaces. Out-parameters start as sentinels and allocators count their calls, which shows that
 * a refused call leaves both alone. The last two tests cover the host pointer and configuration of
 * Test_file_system and the initial state of a handle.
 */
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <hosted/log.h>
#include <orbeln/xml_node.h>
#include <test_file_system.h>

namespace {

using namespace Vfs;

/*
 * A file system that keeps every default of the interfaces. Its `leaf_path`
 * answers as told and records the path it was asked about.
 */
class Bare_file_system : public File_system {
public:
    // Keeps the pointer without copying the text, so the caller's string must outlive the object.
    // Null stands for a path that names no leaf.
    explicit Bare_file_system(char const *leaf) : _leaf(leaf) {}

    // The pointer itself is recorded, so a test can tell whether the very path it passed arrived.
    char const *asked = nullptr;

    /* Directory_service */
    Orbeln::Capability<Orbeln::Dataspace> dataspace(char const *) override { return {}; }
    void release(char const *, Orbeln::Capability<Orbeln::Dataspace>) override {}
    Open_result open(char const *, std::uint32_t, Vfs_handle **, Orbeln::Allocator &) override {
        return OPEN_ERR_NO_ENTRY;
    }
    Opendir_result opendir(char const *, bool, Vfs_handle **, Orbeln::Allocator &) override {
        return OPENDIR_ERR_NO_ENTRY;
    }
    // Declaring this overload hides the inherited one for watch handles; the using declaration
    // brings it back, and without it fs.close(handle) on a watch handle would not compile.
    void close(Vfs_handle *) override {}
    using Directory_service::close;
    Stat_result stat(char const *, Stat &) override { return STAT_ERR_NO_ENTRY; }
    Unlink_result unlink(char const *) override { return UNLINK_ERR_NO_ENTRY; }
    Rename_result rename(char const *, char const *) override { return RENAME_ERR_NO_ENTRY; }
    std::uint64_t num_dirent(char const *) override { return 0; }
    bool directory(char const *) override { return false; }
    char const *leaf_path(char const *path) override {
        asked = path;
        return _leaf;
    }

    /* File_io_service */
    Write_result write(Vfs_handle *, Orbeln::Const_byte_range_ptr const &,
                       std::uint64_t &) override {
        return WRITE_ERR_INVALID;
    }
    Read_result complete_read(Vfs_handle *, Orbeln::Byte_range_ptr const &,
                              std::uint64_t &) override {
        return READ_ERR_INVALID;
    }
    bool read_ready(Vfs_handle const &) const override { return false; }
    bool write_ready(Vfs_handle const &) const override { return false; }
    bool notify_read_ready(Vfs_handle *) override { return false; }
    Ftruncate_result ftruncate(Vfs_handle *, std::uint64_t) override {
        return FTRUNCATE_ERR_NO_PERM;
    }
    Sync_result complete_sync(Vfs_handle *) override { return SYNC_ERR_INVALID; }

    char const *type() override { return "bare"; }

private:
    char const *const _leaf;
};

// Addresses with no object behind them, used for comparison. Being different from null, they also
// reveal a method that clears its out-parameter.
Vfs_handle *const HANDLE_SENTINEL = reinterpret_cast<Vfs_handle *>(0x5a5a5a5a);
Vfs_watch_handle *const WATCH_SENTINEL = reinterpret_cast<Vfs_watch_handle *>(0xa5a5a5a5);

TEST(Defaults, openlink_is_refused_and_touches_nothing) {
    Bare_file_system fs(nullptr);
    struct Case {
        char const *path;
        bool create;
    };
    // The root, spelled as an empty path and as a slash, and an ordinary name, with create both on
    // and off: the refusal must not depend on either argument.
    static Case const cases[]{{"", false}, {"/", true}, {"/link", false}, {"/link", true}};
    for (Case const &c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.create ? " create" : ""));
        Counting_allocator alloc;
        Vfs_handle *handle = HANDLE_SENTINEL;
        EXPECT_EQ(fs.openlink(c.path, c.create, &handle, alloc), OPENLINK_ERR_NO_PERM);
        EXPECT_EQ(handle, HANDLE_SENTINEL);
        EXPECT_EQ(alloc.allocs, 0u);
    }
}

TEST(Defaults, watch_asks_the_file_systems_own_leaf_path) {
    static char const leaf[] = "/leaf";
    struct Case {
        char const *leaf;
        Watch_result result;
    };
    // A path that has a leaf exists but cannot be watched; one without a leaf does not exist.
    static Case const cases[]{{leaf, WATCH_ERR_NOT_WATCHABLE}, {nullptr, WATCH_ERR_NO_ENTRY}};
    for (Case const &c : cases) {
        SCOPED_TRACE(c.result);
        Bare_file_system fs(c.leaf);
        // Calling through the interface shows that the default watch reaches leaf_path by virtual
        // dispatch.
        Directory_service &ds = fs;
        Counting_allocator alloc;
        Vfs_watch_handle *handle = WATCH_SENTINEL;
        char const *const path = "/some/path";
        EXPECT_EQ(ds.watch(path, &handle, alloc), c.result);
        // For char pointers EXPECT_EQ compares addresses, not text, so the path must be handed on
        // unchanged.
        EXPECT_EQ(fs.asked, path);
        EXPECT_EQ(handle, WATCH_SENTINEL);
        EXPECT_EQ(alloc.allocs, 0u);
    }
}

TEST(Defaults, closing_a_watch_handle_logs_one_error_and_throws_minus_one) {
    Bare_file_system fs(nullptr);
    // Null and a pointer to no object must end alike, which means that the default may not look
    // inside the handle.
    for (Vfs_watch_handle *handle : {static_cast<Vfs_watch_handle *>(nullptr), WATCH_SENTINEL}) {
        SCOPED_TRACE(handle ? "a handle" : "null");
        // Made anew in each pass, so that the message of the first pass is not counted in the
        // second.
        Hosted::Log_capture capture;
        // Starts at 0, so a close that returns normally is told apart from one that throws -1. An
        // exception of another type is not caught below and fails the test.
        int thrown = 0;
        try {
            fs.close(handle);
        } catch (int e) {
            thrown = e;
        }
        EXPECT_EQ(thrown, -1);
        std::vector<Hosted::Log_message> const expected{
            {Orbeln::Log::ERROR, "watch handle closed at invalid file-system"}};
        EXPECT_EQ(capture.messages(), expected);
    }
}

TEST(Defaults, queued_operations_and_timestamps_are_accepted) {
    Bare_file_system fs(nullptr);
    File_io_service &io = fs;
    Counting_allocator alloc;
    Handle_record record;
    Recording_handle handle(fs, fs, alloc, record, {READ_OK, WRITE_ERR_INVALID, SYNC_OK, 1, 1, 1});
    // A position other than the initial 0, so that a default that moved or reset it would be
    // noticed afterwards.
    handle.seek(77);

    // The defaults accept a null handle and the extreme count alike; nothing is queued that the
    // handle could notice, as the record shows at the end.
    EXPECT_TRUE(io.queue_read(nullptr, 0));
    EXPECT_TRUE(io.queue_read(&handle, 0));
    EXPECT_TRUE(io.queue_read(&handle, UINT64_MAX));
    EXPECT_TRUE(io.queue_sync(nullptr));
    EXPECT_TRUE(io.queue_sync(&handle));
    EXPECT_TRUE(io.update_modification_timestamp(nullptr, {0}));
    EXPECT_TRUE(io.update_modification_timestamp(&handle, {-1}));
    EXPECT_TRUE(io.update_modification_timestamp(&handle, {INT64_MAX}));

    EXPECT_EQ(handle.seek(), 77u);
    // The counts are unsigned, so one sum of 0 shows that none of the four operations reached the
    // handle.
    EXPECT_EQ(record.reads + record.writes + record.syncs + record.notifies, 0u);
}

TEST(File_system, the_host_pointer_is_null_until_set_and_a_new_configuration_changes_nothing) {
    Test_file_system fs(DATA_FILE, {true, false, false}, "libusb");
    EXPECT_EQ(fs.host_pointer(), nullptr);
    int word = 0;
    fs.host_pointer(&word);
    EXPECT_EQ(fs.host_pointer(), &word);

    // Names another file than the one the file system was built with; had the configuration been
    // taken over, the two stat results below would be swapped.
    std::string const config = "<libusb name=\"other\"/>";
    fs.apply_config(Orbeln::Xml_node(config.c_str(), config.size()));
    Directory_service::Stat st;
    EXPECT_EQ(fs.stat("/libusb", st), STAT_OK);
    EXPECT_EQ(fs.stat("/other", st), STAT_ERR_NO_ENTRY);
    EXPECT_EQ(fs.host_pointer(), &word);
}

TEST(Vfs_handle, starts_in_its_initial_state_and_stores_the_handler) {
    Bare_file_system fs(nullptr);
    Counting_allocator alloc;
    Handle_record record;
    Recording_handle handle(fs, fs, alloc, record, {READ_OK, WRITE_ERR_INVALID, SYNC_OK, 1, 1, 1});

    // The same object is seen through two bases, so each expected address needs its own cast.
    EXPECT_EQ(&handle.dir_service(), static_cast<Directory_service *>(&fs));
    EXPECT_EQ(&handle.io_service(), static_cast<File_io_service *>(&fs));
    EXPECT_EQ(&handle.allocator(), &alloc);
    EXPECT_EQ(handle.seek(), 0u);
    EXPECT_EQ(handle.flags(), 0);
    EXPECT_EQ(handle.host_word(), UINT64_MAX);
    EXPECT_EQ(handle.read_ready_handler(), nullptr);

    auto *const response = reinterpret_cast<Read_ready_response_handler *>(0x1000);
    handle.handler(response);
    EXPECT_EQ(handle.read_ready_handler(), response);
    // Null is a valid argument and removes the handler again.
    handle.handler(nullptr);
    EXPECT_EQ(handle.read_ready_handler(), nullptr);
}

} // namespace
