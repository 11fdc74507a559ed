#include <algorithm>
#include <elf.h>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include <allocation_count.h>

#include "base/configuration.h"
#include "plugins/binary_interface_check.h"
#include "plugins/host_env.h"
#include "plugins/mounts.h"
#include "plugins/shared_library.h"

namespace {

/* The backend the plug-in resolves its symbols from, loaded once as vfs-host loads it. */
void load_backend() {
    static Shared_library const backend(BACKEND_SIM_PATH, true);
}

/*
 * vfs-host's environment, whose allocator makes the first global allocation
 * after each block it hands out fail: for a factory's `create`, that is the
 * one vfs-host makes to store the file system just created.
 */
class Failing_store_env : public Vfs::Env {
public:
    explicit Failing_store_env(Host_env &host) : _host(host), _alloc(host.heap()) {}

    /* Vfs::Env */
    Orbeln::Allocator &alloc() override { return _alloc; }
    Orbeln::Env &env() override { return _host.env(); }
    Vfs::Vfs_user &vfs_user() override { return _host.vfs_user(); }

private:
    struct Arming_allocator : Orbeln::Allocator {
        Orbeln::Allocator &real;

        explicit Arming_allocator(Orbeln::Allocator &real) : real(real) {}

        void *alloc(std::size_t size) override {
            void *const block = real.alloc(size);
            Allocation_count::fail_nth_new(1);
            return block;
        }
        void free(void *addr) override { real.free(addr); }
    };

    Host_env &_host;
    Arming_allocator _alloc;
};

TEST(Mounts, a_file_system_whose_storing_fails_is_destroyed) {
    if (!Allocation_count::counting())
        GTEST_SKIP() << "this build's operator new cannot be made to fail";
    load_backend();
    Configuration const config("<vfs><libusb/></vfs>");
    Host_env host;
    Failing_store_env env(host);
    EXPECT_THROW(Mounts(config, {PLUGIN_DIR}, env, host.heap()), std::bad_alloc);
    Allocation_count::fail_nth_new(0);
    EXPECT_EQ(host.heap().bytes_outstanding(), 0u);
    EXPECT_EQ(host.heap().blocks_outstanding(), 0u);
}

/* A file as a plug-in of type `type` in a fresh folder, and what loading it says. */
struct Unstamped_case {
    char const *what;
    char const *type;
    bool elf;
    char const *says;
};

TEST(Mounts, a_plugin_without_this_hosts_stamp_is_refused_by_name) {
    load_backend();
    Unstamped_case const cases[] = {
        /* The backend includes no VFS interface, so its notes hold no stamp. */
        {"an ELF library without the note", "nostamp", true,
         "carries no binary interface stamp, this vfs-host's is "},
        /* Not ELF: the loader's own refusal. */
        {"a text", "text", false, "invalid ELF header"},
    };
    for (auto const &c : cases) {
        auto const dir = std::filesystem::path(testing::TempDir()) /
                         ("mounts_test_" + std::to_string(getpid()) + "_" + c.type);
        std::filesystem::create_directories(dir);
        auto const file = dir / plugin_file(c.type);
        if (c.elf)
            std::filesystem::copy_file(BACKEND_SIM_PATH, file,
                                       std::filesystem::copy_options::overwrite_existing);
        else
            std::ofstream(file)
                << "not a library, but a text as long as an ELF header is and longer\n";
        Configuration const config(std::string("<vfs><") + c.type + "/></vfs>");
        Host_env host;
        try {
            Mounts const mounts(config, {dir.string()}, host, host.heap());
            ADD_FAILURE() << c.what << ": loaded";
        } catch (Load_error const &e) {
            std::string const what = e.what();
            EXPECT_EQ(what.rfind("cannot load " + file.string() + ": ", 0), 0u) << what;
            EXPECT_NE(what.find(c.says), std::string::npos) << c.what << ": " << what;
            if (c.elf) {
                EXPECT_NE(what.find(stamp_text(Vfs::BINARY_INTERFACE_STAMP)), std::string::npos)
                    << what;
            }
        }
        std::filesystem::remove_all(dir);
    }
}

/* The alignments of the note segments of the ELF file at `path`. */
std::vector<std::uint64_t> note_alignments(char const *path) {
    std::ifstream file(path, std::ios::binary);
    Elf64_Ehdr elf{};
    file.read(reinterpret_cast<char *>(&elf), sizeof elf);
    std::vector<std::uint64_t> alignments;
    for (unsigned i = 0; file && i < elf.e_phnum; i++) {
        Elf64_Phdr segment{};
        file.seekg(static_cast<std::streamoff>(elf.e_phoff + i * sizeof segment));
        file.read(reinterpret_cast<char *>(&segment), sizeof segment);
        if (file && segment.p_type == PT_NOTE)
            alignments.push_back(segment.p_align);
    }
    return alignments;
}

TEST(Mounts, a_plugin_with_a_note_segment_of_8_byte_alignment_is_read_and_loaded) {
    std::vector<std::uint64_t> const alignments = note_alignments(PROPERTY_NOTED_PATH);
    ASSERT_NE(std::find(alignments.begin(), alignments.end(), 8u), alignments.end());
    auto const notes = binary_interface_notes(PROPERTY_NOTED_PATH);
    ASSERT_TRUE(notes);
    EXPECT_EQ(notes->unreadable, "");
    EXPECT_FALSE(notes->stamps.empty());
    load_backend();
    Configuration const config("<vfs><property_noted/></vfs>");
    Host_env host;
    Mounts const mounts(config, {std::filesystem::path(PROPERTY_NOTED_PATH).parent_path().string()},
                        host, host.heap());
}

} // namespace
