/*
 * The hardening of every binary we ship, read from the built (or installed)
 * files with readelf: stack protector, stack-clash and control-flow
 * protection (and the control-flow property where the toolchain can give
 * it), fortified libc calls, full RELRO with immediate binding, a
 * non-executable stack, run paths below the binary's folder, and a
 * position-independent vfs-host.
 */

#include <array>
#include <cstdint>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shipped_binaries.h"

namespace {

/* What readelf says about one binary. */
struct Elf_facts {
    std::string header;
    std::string program_headers;
    std::string dynamic;
    std::set<std::string> imports;
};

std::string command_output(std::string const &command) {
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    std::array<char, 4096> chunk{};
    while (std::size_t const n = fread(chunk.data(), 1, chunk.size(), pipe))
        out.append(chunk.data(), n);
    EXPECT_EQ(pclose(pipe), 0) << command;
    return out;
}

/* The names of the undefined symbols of the dynamic symbol table, without versions. */
std::set<std::string> undefined_dynamic_symbols(std::string const &dyn_syms) {
    std::set<std::string> names;
    std::istringstream lines(dyn_syms);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string w; words >> w;)
            fields.push_back(w);
        /* Num: Value Size Type Bind Vis Ndx Name */
        if (fields.size() < 8 || fields[6] != "UND")
            continue;
        std::string name = fields[7];
        name = name.substr(0, name.find('@'));
        names.insert(name);
    }
    return names;
}

Elf_facts read_elf(std::string const &path) {
    std::string const quoted = "'" + path + "'";
    return {command_output("readelf -hW " + quoted), command_output("readelf -lW " + quoted),
            command_output("readelf -dW " + quoted),
            undefined_dynamic_symbols(command_output("readelf --dyn-syms -W " + quoted))};
}

/* The line of `text` that contains `key`, or "". */
std::string line_with(std::string const &text, char const *key) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.find(key) != std::string::npos)
            return line;
    return {};
}

/*
 * Functions that a fortified build never calls directly: the compiler
 * replaces every call of them by the checked variant. An import of one of
 * them shows a translation unit built without _FORTIFY_SOURCE. The variadic
 * ones are checked only where the compiler can forward variadic arguments
 * (__va_arg_pack, which the C library's headers define when it can); where it
 * cannot, their calls stay unchecked in C++ even when fortified.
 */
char const *const always_checked[]{"vprintf",   "vfprintf", "vsprintf",
                                   "vsnprintf", "vdprintf", "gets"};
char const *const variadic_checked[]{"printf", "fprintf", "sprintf", "snprintf", "dprintf"};
#ifdef __va_arg_pack
constexpr bool VARIADIC_CHECKED = true;
#else
constexpr bool VARIADIC_CHECKED = false;
#endif

bool has_checked_import(Elf_facts const &elf) {
    for (auto const &name : elf.imports)
        if (name.rfind("__", 0) == 0 && name.size() > 6 &&
            name.compare(name.size() - 4, 4, "_chk") == 0)
            return true;
    return false;
}

/*
 * The entries of the binary's run path (RUNPATH or RPATH), in order, empty
 * ones included: the loader reads an empty entry, leading, trailing or
 * between two colons, as the current folder.
 */
std::vector<std::string> run_path(Elf_facts const &elf) {
    std::vector<std::string> entries;
    for (char const *tag : {"(RUNPATH)", "(RPATH)"}) {
        std::string const line = line_with(elf.dynamic, tag);
        std::size_t const open = line.find('[');
        std::size_t const close = line.rfind(']');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::string const list = line.substr(open + 1, close - open - 1);
        for (std::size_t start = 0;;) {
            std::size_t const colon = list.find(':', start);
            entries.push_back(list.substr(start, colon - start));
            if (colon == std::string::npos)
                break;
            start = colon + 1;
        }
    }
    return entries;
}

/* An entry the loader resolves from the binary's own folder: "$ORIGIN" or below it. */
bool anchored_at_the_binary(std::string const &entry) {
    return entry == "$ORIGIN" || entry.rfind("$ORIGIN/", 0) == 0;
}

/* The bytes of the section `name` of the object at `path`, as readelf dumps them in hex. */
std::vector<unsigned char> section_bytes(std::string const &path, char const *name) {
    std::vector<unsigned char> bytes;
    std::istringstream lines(
        command_output(std::string("readelf -W -x ") + name + " '" + path + "' 2>/dev/null"));
    for (std::string line; std::getline(lines, line);) {
        /* "  0xADDRESS 04000000 10000000 05000000 474e5500 ............GNU." */
        std::istringstream words(line);
        std::string address;
        if (!(words >> address) || address.rfind("0x", 0) != 0)
            continue;
        for (std::string word; words >> word && word.size() % 2 == 0 &&
                               word.find_first_not_of("0123456789abcdef") == std::string::npos;)
            for (std::size_t i = 0; i < word.size(); i += 2)
                bytes.push_back(
                    static_cast<unsigned char>(std::stoul(word.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::uint32_t little_endian_32(std::vector<unsigned char> const &b, std::size_t at) {
    return at + 4 > b.size() ? 0
                             : std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 |
                                   std::uint32_t(b[at + 2]) << 16 | std::uint32_t(b[at + 3]) << 24;
}

/*
 * Whether the GNU property note of the object at `path` marks it for both
 * IBT and SHSTK: the x86 feature property (0xc0000002) with bits 0 and 1.
 * Read from its own section, so that other notes do not matter.
 */
bool has_control_flow_property(std::string const &path) {
    std::vector<unsigned char> const note = section_bytes(path, ".note.gnu.property");
    auto const up_to_8 = [](std::size_t n) { return (n + 7) & ~std::size_t(7); };
    for (std::size_t at = 0; at + 12 <= note.size();) {
        std::size_t const name_size = little_endian_32(note, at);
        std::size_t const desc_size = little_endian_32(note, at + 4);
        std::size_t const desc = at + 12 + ((name_size + 3) & ~std::size_t(3));
        if (little_endian_32(note, at + 8) == 5 /* NT_GNU_PROPERTY_TYPE_0 */)
            for (std::size_t p = desc; p + 8 <= desc + desc_size;
                 p += 8 + up_to_8(little_endian_32(note, p + 4)))
                if (little_endian_32(note, p) == 0xc0000002)
                    return (little_endian_32(note, p + 8) & 3) == 3;
        at = desc + up_to_8(desc_size);
    }
    return false;
}

/*
 * Whether the start files the compiler links into every binary of this kind
 * carry the property: the linker marks a binary only when all its inputs are.
 */
bool start_files_have_control_flow_property(bool executable) {
    std::vector<char const *> names{"crti.o", "crtn.o"};
    if (executable)
        names.push_back("Scrt1.o");
    for (char const *name : names) {
        std::string path =
            command_output(std::string("'" CXX_COMPILER "' -print-file-name=") + name);
        path.erase(path.find_last_not_of('\n') + 1);
        if (!has_control_flow_property(path))
            return false;
    }
    return true;
}

/* The options each translation unit was compiled with, as its debug information records them. */
std::vector<std::string> compile_unit_producers(std::string const &path) {
    std::vector<std::string> producers;
    std::istringstream lines(
        command_output("readelf --debug-dump=info --dwarf-depth=1 '" + path + "'"));
    for (std::string line; std::getline(lines, line);)
        if (line.find("DW_AT_producer") != std::string::npos)
            producers.push_back(line);
    return producers;
}

std::vector<Shipped> const shipped = shipped_binaries();

} // namespace

TEST(Binary_hardening, every_shipped_binary_has_relro_now_a_non_executable_stack_and_canaries) {
    for (Shipped const &s : shipped) {
        SCOPED_TRACE(s.path);
        Elf_facts const elf = read_elf(s.path);
        ASSERT_FALSE(elf.header.empty());

        EXPECT_NE(line_with(elf.program_headers, "GNU_RELRO"), "") << "no RELRO segment";
        std::string const flags = line_with(elf.dynamic, "(FLAGS)");
        std::string const flags_1 = line_with(elf.dynamic, "(FLAGS_1)");
        EXPECT_TRUE(flags.find("BIND_NOW") != std::string::npos ||
                    flags_1.find("NOW") != std::string::npos)
            << "lazy binding: RELRO is partial";

        /* GNU_STACK ... Flg Align: the flags are the next-to-last field. */
        std::istringstream stack(line_with(elf.program_headers, "GNU_STACK"));
        std::vector<std::string> fields;
        for (std::string w; stack >> w;)
            fields.push_back(w);
        ASSERT_GE(fields.size(), 3u) << "no GNU_STACK header: the stack defaults to executable";
        EXPECT_EQ(fields[fields.size() - 2].find('E'), std::string::npos) << "executable stack";

        EXPECT_TRUE(elf.imports.count("__stack_chk_fail")) << "built without stack protector";
    }
}

TEST(Binary_hardening, every_translation_unit_has_stack_clash_and_control_flow_protection) {
    for (Shipped const &s : shipped) {
        SCOPED_TRACE(s.path);
        std::vector<std::string> const producers = compile_unit_producers(s.path);
        ASSERT_FALSE(producers.empty()) << "no debug information to read the options from";
        for (std::string const &producer : producers) {
            EXPECT_NE(producer.find("-fstack-clash-protection"), std::string::npos) << producer;
            EXPECT_NE(producer.find("-fcf-protection"), std::string::npos) << producer;
        }
    }
}

/*
 * Every translation unit is compiled for control-flow enforcement (above), so
 * a binary carries the property exactly when the toolchain's start files do;
 * where they do not, nothing may mark the binary as if it did.
 */
TEST(Binary_hardening, control_flow_property_is_carried_exactly_where_the_start_files_allow) {
    for (Shipped const &s : shipped) {
        SCOPED_TRACE(s.path);
        bool const possible = start_files_have_control_flow_property(s.executable);
        EXPECT_EQ(has_control_flow_property(s.path), possible)
            << (possible ? "the start files are marked, the binary is not"
                         : "marked although the start files are not");
    }
}

TEST(Binary_hardening, run_paths_hold_only_entries_below_the_binary_s_folder) {
    for (Shipped const &s : shipped) {
        SCOPED_TRACE(s.path);
        for (std::string const &entry : run_path(read_elf(s.path)))
            EXPECT_TRUE(anchored_at_the_binary(entry)) << "run path entry '" << entry << "'";
    }
}

TEST(Binary_hardening, vfs_host_is_a_position_independent_executable) {
    for (Shipped const &s : shipped) {
        if (!s.executable)
            continue;
        SCOPED_TRACE(s.path);
        Elf_facts const elf = read_elf(s.path);
        EXPECT_NE(line_with(elf.header, "Type:").find("DYN"), std::string::npos);
        EXPECT_NE(line_with(elf.dynamic, "(FLAGS_1)").find("PIE"), std::string::npos);
    }
}

TEST(Binary_hardening, libc_calls_go_through_their_checked_variants) {
    if (!FORTIFIED_BUILD)
        GTEST_SKIP() << "this build type compiles without _FORTIFY_SOURCE (sanitizer or debug)";
    bool any_checked = false;
    for (Shipped const &s : shipped) {
        SCOPED_TRACE(s.path);
        Elf_facts const elf = read_elf(s.path);
        for (char const *name : always_checked)
            EXPECT_FALSE(elf.imports.count(name)) << name << " is called unchecked";
        for (char const *name : variadic_checked)
            EXPECT_FALSE(VARIADIC_CHECKED && elf.imports.count(name))
                << name << " is called unchecked";
        any_checked = any_checked || has_checked_import(elf);
    }
    if (!VARIADIC_CHECKED) {
        std::printf("[ note     ] this compiler leaves the variadic printf family unchecked\n");
        return;
    }
    /* The runtime formats numbers with snprintf: fortified, that is __snprintf_chk. */
    EXPECT_TRUE(any_checked) << "no binary imports a __*_chk function";
}
