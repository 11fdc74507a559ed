/*
 * Checks what the file system does with open handles: close destroys a handle and returns its
 * memory to the allocator recorded in it, and the I/O methods pass each call to the handle and its
 * answer back. Recording_handle notes its calls in a Handle_record and returns the answers it was
 * built with. The record lives outside the handle, so it can be read after the handle is gone. The
 * last two tests cover dataspace and release.
 */
#include <cstdint>

#include <gtest/gtest.h>

#include <allocation_count.h>
#include <hosted/capabilities.h>
#include <hosted/entrypoint.h>
#include <hosted/heap.h>
#include <signal/signal_dispatcher_base.h>
#include <test_file_system.h>

namespace {

using namespace Vfs;

constexpr Node_rwx READ_ONLY{true, false, false};
// The answers in order: read, write, sync, read_ready, write_ready and notify_read_ready.
constexpr Handle_answers ANSWERS{READ_OK, WRITE_ERR_UNSUPPORTED, SYNC_OK, true, false, true};
constexpr std::uint64_t SENTINEL = 0xdead'beef'0bad'cafe;

/* A handle class that keeps the defaults of `sync` and `notify_read_ready`. */
class Default_handle : public Single_file_system::Single_vfs_handle {
public:
    using Single_vfs_handle::Single_vfs_handle;

    Read_result read(Orbeln::Byte_range_ptr const &, std::uint64_t &) override {
        return READ_ERR_INVALID;
    }
    Write_result write(Orbeln::Const_byte_range_ptr const &, std::uint64_t &) override {
        return WRITE_ERR_INVALID;
    }
    bool read_ready() const override { return false; }
    bool write_ready() const override { return false; }
};

struct Close_test : testing::Test {
    Test_file_system fs{DATA_FILE, READ_ONLY, "libusb"};
    // Built with the same arguments as fs, so that its identity is all that tells the two apart.
    Test_file_system other_fs{DATA_FILE, READ_ONLY, "libusb"};
    Hosted::Heap heap;               /* the allocator the host uses for everything else */
    Counting_allocator handle_alloc; /* the one the handle came from */
    Handle_record record;
};

TEST_F(Close_test, runs_the_destructor_once_and_frees_through_the_recorded_allocator) {
    // The allocator is named twice: once to supply the memory, and once as the constructor
    // argument that the handle records for close to free through.
    auto *const handle = new (handle_alloc) Recording_handle(fs, fs, handle_alloc, record, ANSWERS);
    // Confirms that the block starts at the handle, which the comparison with last_free below
    // relies on.
    ASSERT_EQ(handle_alloc.last_alloc, static_cast<void *>(handle));

    fs.close(handle);

    EXPECT_EQ(record.destructed, 1u);
    EXPECT_EQ(handle_alloc.frees, 1u);
    EXPECT_EQ(handle_alloc.last_free, static_cast<void *>(handle));
    EXPECT_EQ(heap.attempts(), 0u);
    EXPECT_EQ(heap.blocks_outstanding(), 0u);
}

/* A handle class whose handle base does not start its object. */
struct Polymorphic_first {
    // The virtual destructor and the word give this base a size of its own, so a base that follows
    // it cannot lie at offset 0.
    virtual ~Polymorphic_first() = default;
    std::uint64_t word = 0;
};
// The order of the bases matters: Polymorphic_first takes the start of the object and pushes the
// handle base further in.
struct Offset_handle : Polymorphic_first, Recording_handle {
    using Recording_handle::Recording_handle;
};

TEST_F(Close_test, frees_the_block_where_the_object_starts) {
    auto *const object = new (handle_alloc) Offset_handle(fs, fs, handle_alloc, record, ANSWERS);
    Vfs_handle *const handle = object;
    // Checks the premise: if both addresses were equal, the test would pass without showing
    // anything.
    ASSERT_NE(static_cast<void *>(handle), static_cast<void *>(object));

    // close receives the inner address, but must free the outer one; the inner address is not one
    // that the allocator handed out.
    fs.close(handle);

    EXPECT_EQ(record.destructed, 1u);
    EXPECT_EQ(handle_alloc.last_free, static_cast<void *>(object));
}

TEST_F(Close_test, a_handle_from_the_heap_goes_back_to_the_heap) {
    auto *const handle = new (heap) Recording_handle(fs, fs, heap, record, ANSWERS);
    ASSERT_EQ(heap.blocks_outstanding(), 1u);
    fs.close(handle);
    EXPECT_EQ(record.destructed, 1u);
    EXPECT_EQ(heap.blocks_outstanding(), 0u);
    // The fixture's other allocator stays unused, so the choice follows the handle and is not
    // fixed in the file system.
    EXPECT_EQ(handle_alloc.frees, 0u);
}

TEST_F(Close_test, null_and_foreign_handles_change_nothing) {
    fs.close(static_cast<Vfs_handle *>(nullptr));

    struct Case {
        char const *name;
        Directory_service &dir_service;
        File_io_service &io_service;
    };
    // In the second case the I/O service is this file system's own, yet the handle must be left
    // alone: the directory service decides whose handle it is.
    Case const cases[]{
        {"created by another file system", other_fs, other_fs},
        {"another file system's, even with this one's I/O service", other_fs, fs},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.name);
        Handle_record foreign_record;
        Counting_allocator foreign_alloc;
        auto *const handle = new (foreign_alloc)
            Recording_handle(c.dir_service, c.io_service, foreign_alloc, foreign_record, ANSWERS);

        fs.close(handle);
        EXPECT_EQ(foreign_record.destructed, 0u);
        EXPECT_EQ(foreign_alloc.frees, 0u);

        // The owner then closes the same handle, which proves that the refused close left it
        // intact and also releases its memory.
        other_fs.close(handle);
        EXPECT_EQ(foreign_record.destructed, 1u);
        EXPECT_EQ(foreign_alloc.frees, 1u);
    }
}

struct Io_test : testing::Test {
    Test_file_system fs{DATA_FILE, READ_ONLY, "libusb"};
    Counting_allocator alloc;
    Handle_record record;
    char bytes[16]{};
    Orbeln::Byte_range_ptr const dst{bytes, sizeof bytes};
    Orbeln::Const_byte_range_ptr const src{bytes, sizeof bytes};
};

TEST_F(Io_test, each_operation_passes_to_the_handle_and_its_answer_back) {
    // The two sets differ in every answer, so a file system that returned a fixed value of its own
    // would fail with one of them.
    static Handle_answers const answers[]{
        {READ_OK, WRITE_ERR_UNSUPPORTED, SYNC_OK, true, false, true},
        {READ_ERR_UNSUPPORTED, WRITE_ERR_INVALID, SYNC_ERR_INVALID, false, true, false},
    };
    for (Handle_answers const &a : answers) {
        SCOPED_TRACE(a.read);
        Handle_record r;
        // Lives on the stack and is not closed; the allocator passed here is merely recorded, and
        // the test ends by checking that it was not used.
        Recording_handle handle(fs, fs, alloc, r, a);
        /* The host may call through either face of the file system. */
        File_io_service &io = fs;
        Allocation_probe const probe;

        std::uint64_t count = SENTINEL;
        EXPECT_EQ(io.complete_read(&handle, dst, count), a.read);
        EXPECT_EQ(r.reads, 1u);
        // Compares the addresses of the range objects, not their contents: the range must reach
        // the handle by reference without being copied.
        EXPECT_EQ(r.read_dst, &dst);
        EXPECT_EQ(r.count, &count);
        EXPECT_EQ(count, RECORDED_COUNT);

        // Reset, because the read has left RECORDED_COUNT in it and a write that set nothing would
        // go unnoticed.
        count = SENTINEL;
        EXPECT_EQ(io.write(&handle, src, count), a.write);
        EXPECT_EQ(r.writes, 1u);
        EXPECT_EQ(r.write_src, &src);
        EXPECT_EQ(r.count, &count);
        EXPECT_EQ(count, RECORDED_COUNT);

        EXPECT_EQ(io.read_ready(handle), a.read_ready);
        EXPECT_EQ(io.write_ready(handle), a.write_ready);
        EXPECT_EQ(io.notify_read_ready(&handle), a.notify_read_ready);
        EXPECT_EQ(io.complete_sync(&handle), a.sync);
        // The same operation through the file system's own type, which brings the number of syncs
        // to two.
        EXPECT_EQ(fs.complete_sync(&handle), a.sync);
        EXPECT_EQ(r.read_readies, 1u);
        EXPECT_EQ(r.write_readies, 1u);
        EXPECT_EQ(r.notifies, 1u);
        EXPECT_EQ(r.syncs, 2u);

        probe.expect_none();
        EXPECT_EQ(alloc.allocs, 0u);
    }
}

TEST_F(Io_test, null_handles_get_fixed_answers_and_counts_stay) {
    std::uint64_t count = SENTINEL;
    // With no handle to ask, the file system answers by itself and leaves the count alone.
    // read_ready and write_ready take references, so they have no null case.
    EXPECT_EQ(fs.complete_read(nullptr, dst, count), READ_ERR_INVALID);
    EXPECT_EQ(count, SENTINEL);
    EXPECT_EQ(fs.write(nullptr, src, count), WRITE_ERR_INVALID);
    EXPECT_EQ(count, SENTINEL);
    EXPECT_FALSE(fs.notify_read_ready(nullptr));
    EXPECT_EQ(fs.complete_sync(nullptr), SYNC_ERR_INVALID);
}

TEST_F(Io_test, ftruncate_is_refused_without_asking_the_handle) {
    Recording_handle handle(fs, fs, alloc, record, ANSWERS);
    struct Case {
        Vfs_handle *handle;
        std::uint64_t length;
    };
    // Null and a real handle, each with length 0 and a larger one, must get the same refusal; the
    // record then shows that the handle was not consulted.
    Case const cases[]{{nullptr, 0}, {nullptr, 10}, {&handle, 0}, {&handle, UINT64_MAX}};
    for (Case const &c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(fs.ftruncate(c.handle, c.length), FTRUNCATE_ERR_NO_PERM);
    }
    EXPECT_EQ(record.reads + record.writes + record.syncs + record.notifies, 0u);
}

TEST_F(Io_test, a_handle_class_with_the_defaults_syncs_and_notifies) {
    Default_handle handle(fs, fs, alloc);
    EXPECT_EQ(handle.sync(), SYNC_OK);
    EXPECT_TRUE(handle.notify_read_ready());
    EXPECT_EQ(fs.complete_sync(&handle), SYNC_OK);
    EXPECT_TRUE(fs.notify_read_ready(&handle));
    EXPECT_EQ(handle.flags(), 0);
}

TEST(Dataspace, every_path_gives_an_invalid_capability) {
    Test_file_system fs{DATA_FILE, READ_ONLY, "libusb"};
    // Even the path of the existing file gives no dataspace, so its content cannot be had this
    // way.
    for (char const *path : {"", "/", "/libusb", "/other"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(fs.dataspace(path).valid());
    }
}

TEST(Dataspace, release_keeps_no_reference_on_what_it_is_given) {
    // Does nothing when dispatched; it exists so that the entrypoint can issue a valid capability
    // whose references can be counted.
    struct Idle_dispatcher : Orbeln::Signal_dispatcher_base {
        void dispatch(unsigned) override {}
    } dispatcher;
    Hosted::Entrypoint ep;
    Orbeln::Capability<Orbeln::Dataspace> ds;
    // Assigns through the untyped base class, since manage does not return a dataspace capability.
    static_cast<Orbeln::Native_capability &>(ds) = ep.manage(dispatcher);
    // The starting point is one reference, held by ds itself.
    ASSERT_EQ(Hosted::references(ds), 1u);

    Test_file_system fs{DATA_FILE, READ_ONLY, "libusb"};
    for (char const *path : {"", "/", "/libusb", "/other"}) {
        SCOPED_TRACE(path);
        fs.release(path, {});
        fs.release(path, ds);
        // The copy made for the argument is gone by now, so a higher number would mean that
        // release had kept one. Checking inside the loop names the path at fault.
        EXPECT_EQ(Hosted::references(ds), 1u);
    }
    // Undoes manage while the dispatcher and the entrypoint both still exist.
    ep.dissolve(dispatcher);
}

} // namespace
