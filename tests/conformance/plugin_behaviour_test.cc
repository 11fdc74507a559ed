/*
 * Runs the built plug-in in a small host and checks what crosses the library boundary: result
 * codes, exceptions, file names and signals. Fixture tests make their file systems through
 * `create`, which records them so that teardown can destroy them and then expect an empty heap.
 * Faults are armed on that heap or through the test backend's hook just before the call under
 * test. The last test does without the fixture, so that it can unload the library before it looks
 * at the heap.
 */
#include <gtest/gtest.h>

#include <hosted/capabilities.h>

#include "host_fixture.h"

namespace {

using Plugin = Loaded_plugin_test;

// A made-up non-null address that is compared but not dereferenced. Null would not do, as a
// failing call that cleared the handle would then look like one that left it alone.
Vfs::Vfs_handle *const UNTOUCHED = reinterpret_cast<Vfs::Vfs_handle *>(0x5eed0);

} // namespace

TEST_F(Plugin, out_of_quota_in_opendir_is_caught_inside_the_loaded_plugin) {
    Vfs::File_system &fs = create("<libusb/>");
    struct Case {
        Hosted::Fault fault;
        Vfs::Opendir_result expected;
    } const cases[]{{Hosted::Fault::OUT_OF_RAM, Vfs::OPENDIR_ERR_OUT_OF_RAM},
                    {Hosted::Fault::OUT_OF_CAPS, Vfs::OPENDIR_ERR_OUT_OF_CAPS}};
    for (auto const &c : cases) {
        SCOPED_TRACE(c.expected);
        std::size_t const before = env.heap.bytes_outstanding();
        // Armed after the file system exists, so the allocation that fails is the first one made
        // by `opendir`, not one made by `create`.
        env.heap.fail_nth(1, c.fault);
        Vfs::Vfs_handle *handle = UNTOUCHED;
        EXPECT_EQ(fs.opendir("/", false, &handle, env.heap), c.expected);
        EXPECT_EQ(handle, UNTOUCHED);
        EXPECT_EQ(env.heap.bytes_outstanding(), before);
    }
}

TEST_F(Plugin, out_of_quota_in_create_reaches_the_host_as_the_framework_exception) {
    // The factory throws before the fixture records a file system, so teardown has nothing to
    // destroy for these two calls.
    env.heap.fail_nth(1, Hosted::Fault::OUT_OF_CAPS);
    EXPECT_THROW(create("<libusb/>"), Orbeln::Out_of_caps);
    env.heap.fail_nth(1, Hosted::Fault::OUT_OF_RAM);
    EXPECT_THROW(create("<libusb/>"), Orbeln::Out_of_ram);
    EXPECT_EQ(env.heap.bytes_outstanding(), 0u);
}

TEST_F(Plugin, creates_independent_file_systems_named_by_the_configuration) {
    // `foo` has no value: a name in front of it still counts and gives "/x", while one behind it
    // is passed over and leaves "/libusb".
    struct Case {
        char const *config;
        char const *file;
    } const cases[]{
        {"<libusb/>", "/libusb"},
        {"<libusb name=\"usb0\"/>", "/usb0"},
        {"<libusb foo name=\"x\"/>", "/libusb"},
        {"<libusb name=\"x\" foo/>", "/x"},
        {"<libusb name=\"\"/>", "x"},
    };
    for (auto const &c : cases) {
        SCOPED_TRACE(c.config);
        Vfs::File_system &fs = create(c.config);
        Vfs::Directory_service::Stat st{};
        ASSERT_EQ(fs.stat(c.file, st), Vfs::STAT_OK);
        EXPECT_EQ(st.node_type, Vfs::DATA_FILE);
        EXPECT_STREQ(fs.type(), "libusb");
    }
    // The fixture keeps both alive until teardown, so the second cannot reuse the first one's
    // address.
    EXPECT_NE(&create("<libusb/>"), &create("<libusb/>"));

    /* The very same node, twice: two file systems, each named by it. */
    std::string const text = "<libusb name=\"usb1\"/>";
    Orbeln::Xml_node const node(text.c_str(), text.size());
    Vfs::File_system &first = create(node);
    Vfs::File_system &second = create(node);
    EXPECT_NE(&first, &second);
    for (Vfs::File_system *fs : {&first, &second}) {
        Vfs::Directory_service::Stat st{};
        EXPECT_EQ(fs->stat("/usb1", st), Vfs::STAT_OK);
    }
}

TEST_F(Plugin, a_signal_through_the_backends_capability_makes_the_file_read_ready) {
    Vfs::File_system &fs = create("<libusb/>");
    Vfs::Vfs_handle *handle = nullptr;
    ASSERT_EQ(fs.open("/libusb", 0, &handle, env.heap), Vfs::OPEN_OK);
    ASSERT_EQ(Test_backend::instance().capabilities.size(), 1u);
    EXPECT_FALSE(fs.read_ready(*handle));

    Hosted::Signal_transmitter(Test_backend::instance().capabilities[0]).submit();
    // The signal reaches the plug-in's handler only when the host dispatches it; the return value
    // counts the deliveries, here 1.
    EXPECT_EQ(env.component.entrypoint().dispatch_pending(), 1u);
    EXPECT_TRUE(fs.read_ready(*handle));
    EXPECT_EQ(env.user.wake_ups, 1u);

    fs.close(handle);
    EXPECT_EQ(env.component.entrypoint().managed(), 0u);
    /* Only the backend's reference is left, and a raise through it reaches nobody. */
    EXPECT_EQ(Hosted::references(Test_backend::instance().capabilities[0]), 1u);
    Hosted::Signal_transmitter(Test_backend::instance().capabilities[0]).submit();
    EXPECT_EQ(env.component.entrypoint().dispatch_pending(), 0u);
}

TEST_F(Plugin, an_exception_from_the_backend_passes_through_open_with_everything_undone) {
    Vfs::File_system &fs = create("<libusb/>");
    struct Unknown_to_the_plugin {};
    // The type is local to this test, so no handler in the plug-in can name it. The backend stores
    // the capability before it runs the hook, which is why one reference remains to be counted
    // below.
    Test_backend::instance().on_init = [] { throw Unknown_to_the_plugin(); };
    std::size_t const before = env.heap.bytes_outstanding();
    Vfs::Vfs_handle *handle = UNTOUCHED;
    EXPECT_THROW(fs.open("/libusb", 0, &handle, env.heap), Unknown_to_the_plugin);
    EXPECT_EQ(handle, UNTOUCHED);
    EXPECT_EQ(env.heap.bytes_outstanding(), before);
    EXPECT_EQ(env.component.entrypoint().managed(), 0u);
    EXPECT_EQ(Hosted::references(Test_backend::instance().capabilities.at(0)), 1u);
}

TEST(Plugin_unload, unloads_cleanly_after_use) {
    Test_backend::instance().reset();
    Test_vfs_env env;
    {
        Loaded_plugin const plugin;
        std::string const text = "<libusb/>";
        Orbeln::Xml_node const node(text.c_str(), text.size());
        Vfs::File_system *fs = plugin.factory()->create(env, node);
        Vfs::Vfs_handle *dir = nullptr;
        ASSERT_EQ(fs->opendir("/", false, &dir, env.heap), Vfs::OPENDIR_OK);
        fs->close(dir);
        // Must come before the block ends: the file system's code lives in the library that
        // `plugin` unloads there.
        Vfs::destroy_file_system(env.heap, fs);
    }
    EXPECT_EQ(env.heap.bytes_outstanding(), 0u);
}
