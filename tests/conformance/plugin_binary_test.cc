#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <vfs/binary_interface.h>

#include "host_fixture.h"
#include "shipped_binaries.h"

namespace {

/* The symbol names `nm -D` lists for the plug-in with the given filter option. */
std::vector<std::string> dynamic_symbols(char const *filter) {
    std::string const command = std::string("nm -D ") + filter + " '" + shipped_plugin() + "'";
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return {};
    std::vector<std::string> names;
    std::array<char, 1024> line{};
    while (fgets(line.data(), line.size(), pipe)) {
        std::istringstream words(line.data());
        std::vector<std::string> fields;
        for (std::string w; words >> w;)
            fields.push_back(w);
        if (!fields.empty())
            names.push_back(fields.back());
    }
    EXPECT_EQ(pclose(pipe), 0) << command;
    return names;
}

bool starts_with(std::string const &s, char const *prefix) {
    return s.rfind(prefix, 0) == 0;
}

/*
 * Whether an undefined symbol is one the plug-in may take from its host: the
 * platform's (namespace Orbeln, the allocation operators over its
 * allocators), the backend's two, or the C and C++ runtime's (versioned
 * symbols, the weak hooks every shared object refers to, a sanitizer's).
 */
bool allowed_import(std::string const &name) {
    static std::set<std::string> const exact{
        "libusb_orbeln_backend_signaling", "_ITM_deregisterTMCloneTable",
        "_ITM_registerTMCloneTable", "__gmon_start__", "__cxa_finalize"};
    if (exact.count(name))
        return true;
    if (name.find("6Orbeln") != std::string::npos)
        return true;
    if (starts_with(name, "_Z26libusb_orbeln_backend_init"))
        return true;
    for (char const *runtime : {"@GLIBC_", "@CXXABI_", "@GCC_", "@GLIBCXX_"})
        if (name.find(runtime) != std::string::npos)
            return true;
    for (char const *sanitizer : {"__asan_", "__ubsan_", "__tsan_", "__sanitizer_", "__lsan_"})
        if (starts_with(name, sanitizer))
            return true;
    return false;
}

} // namespace

TEST(Plugin_binary, exports_only_the_factory_entry_point) {
    EXPECT_EQ(dynamic_symbols("--defined-only"),
              std::vector<std::string>{"vfs_file_system_factory"});
}

TEST(Plugin_binary, carries_the_binary_interface_stamp_of_this_build) {
    /* `readelf -n` names the owner of each note and shows its bytes in file order. */
    std::string const command = "readelf -nW '" + shipped_plugin() + "'";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::uint32_t> stamps;
    std::array<char, 1024> line{};
    while (fgets(line.data(), line.size(), pipe)) {
        std::istringstream words(line.data());
        std::string owner;
        words >> owner;
        std::string const text(line.data());
        std::size_t const data = text.find("description data:");
        if (owner != "Orbeln" || data == std::string::npos)
            continue;
        std::istringstream bytes(text.substr(data + 17));
        std::uint32_t stamp = 0;
        unsigned shift = 0;
        for (unsigned byte; bytes >> std::hex >> byte; shift += 8)
            stamp |= std::uint32_t(byte) << shift;
        EXPECT_EQ(shift, 32u) << text;
        stamps.push_back(stamp);
    }
    EXPECT_EQ(pclose(pipe), 0) << command;
    ASSERT_FALSE(stamps.empty()) << shipped_plugin() << " has no binary interface note";
    for (std::uint32_t const stamp : stamps)
        EXPECT_EQ(stamp, Vfs::BINARY_INTERFACE_STAMP);
}

TEST(Plugin_binary, imports_only_platform_backend_and_runtime_symbols) {
    std::vector<std::string> const imports = dynamic_symbols("--undefined-only");
    ASSERT_FALSE(imports.empty());
    for (auto const &name : imports)
        EXPECT_TRUE(allowed_import(name)) << "unexpected dependency: " << name;

    /* The plug-in is written against the platform and the backend, so it must use both. */
    auto uses = [&](char const *needle) {
        return std::any_of(imports.begin(), imports.end(), [&](std::string const &n) {
            return n.find(needle) != std::string::npos;
        });
    };
    EXPECT_TRUE(uses("libusb_orbeln_backend_init"));
    EXPECT_TRUE(uses("libusb_orbeln_backend_signaling"));
    EXPECT_TRUE(uses("_ZN6Orbeln3Log"));
}

TEST(Plugin_binary, every_call_of_the_entry_point_returns_the_same_factory) {
    Loaded_plugin const plugin;
    Vfs::File_system_factory *const first = plugin.factory();
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(plugin.factory(), first);
}

TEST(Plugin_binary, concurrent_first_calls_return_the_same_factory) {
    /* A copy under another name is a fresh instance whose first call is still to come. */
    auto const copy = std::filesystem::temp_directory_path() /
                      ("vfs_libusb_copy_" + std::to_string(getpid()) + ".lib.so");
    std::filesystem::copy_file(VFS_LIBUSB_PATH, copy,
                               std::filesystem::copy_options::overwrite_existing);
    {
        Loaded_plugin const plugin(copy.string());
        constexpr unsigned THREADS = 8;
        std::array<Vfs::File_system_factory *, THREADS> seen{};
        std::vector<std::thread> threads;
        for (unsigned i = 0; i < THREADS; ++i)
            threads.emplace_back([&, i] { seen[i] = plugin.factory(); });
        for (auto &t : threads)
            t.join();
        for (auto *f : seen)
            EXPECT_EQ(f, seen[0]);
        EXPECT_NE(seen[0], nullptr);
    }
    std::filesystem::remove(copy);
}
