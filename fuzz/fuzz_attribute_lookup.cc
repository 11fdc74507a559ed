/*
 * Arbitrary bytes as a start tag: its first byte stands for the '<', the tag
 * name follows. The bytes end at a guard page, so any read past them faults.
 * Several names are looked up, and each result must be well-formed, hold at
 * most 63 characters and equal what the reference lookup below finds. The
 * same bytes are then given to the runtime's node construction, which must
 * either refuse them or make a node that lies within them. Last, they are a
 * whole `<vfs>` document for vfs-host's configuration loader, which must
 * refuse a bad one with a Config_error (anything else escaping is a crash)
 * and otherwise name plug-ins after their nodes' types; the
 * loader's well-formedness check reads them too. Texts run up to 1 MiB, and
 * the walk over one must end within a time linear in its length: a cost that
 * grows faster than the text is a finding.
 */

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <time.h>

#include <util/xml_node_lookup.h>

#include "base/configuration.h"

#include "../tests/util/guard_page.h"

namespace {

bool is_space(char c) {
    return c == '\t' || c == '\n' || c == ' ';
}

bool is_name_start(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':';
}

bool is_name_char(char c) {
    return is_name_start(c) || c == '-' || c == '.' || (c >= '0' && c <= '9');
}

/*
 * The lookup written straight from the rules of a start tag, character by
 * character: from `pos` on, attributes are [space] name [space] '=' [space]
 * '"' value '"'. The first quote after the opening one closes the value, and
 * a NUL may stand between the quotes only directly before the closing one.
 * The first attribute that is not of this shape ends the search. A found
 * value is its characters before its first NUL, cut to 63.
 */
std::optional<std::string> reference_lookup(std::string_view text, std::size_t pos,
                                            std::string_view name) {
    auto skip_space = [&] {
        while (pos < text.size() && is_space(text[pos]))
            pos++;
    };
    for (;;) {
        skip_space();
        if (pos == text.size() || !is_name_start(text[pos]))
            return std::nullopt;
        std::size_t const name_start = pos;
        while (pos < text.size() && is_name_char(text[pos]))
            pos++;
        std::string_view const attribute_name = text.substr(name_start, pos - name_start);

        skip_space();
        if (pos == text.size() || text[pos] != '=')
            return std::nullopt;
        pos++;
        skip_space();
        if (pos == text.size() || text[pos] != '"')
            return std::nullopt;
        std::size_t const close = text.find('"', pos + 1);
        if (close == std::string_view::npos)
            return std::nullopt;
        std::string_view value = text.substr(pos + 1, close - pos - 1);
        std::size_t const nul = value.find('\0');
        if (nul != std::string_view::npos && nul + 1 != value.size())
            return std::nullopt;
        if (attribute_name == name)
            return std::string(value.substr(0, nul)).substr(0, 63);
        pos = close + 1;
    }
}

void check(bool condition) {
    if (!condition)
        std::abort();
}

void check_lookups(char const *tag, std::size_t size) {
    if (size < 2 || !is_name_start(tag[1]))
        return;
    Orbeln::Xml_attribute::Token const tag_name(tag + 1, size - 1);
    std::string_view const text(tag, size);
    std::size_t tag_name_end = 1;
    while (tag_name_end < size && is_name_char(tag[tag_name_end]))
        tag_name_end++;

    for (char const *name : {"name", "a", "label", "x-1.y", ""}) {
        Orbeln::String<64> const found = Orbeln::attribute_or_default(tag_name, name, "libusb");
        check(found.well_formed());
        check(Orbeln::strlen(found.text()) <= 63);
        std::optional<std::string> const expected = reference_lookup(text, tag_name_end, name);
        check(found.text() == expected.value_or("libusb"));
        /* The pointer walk, which processors without 64-byte classification take. */
        check(Orbeln::attribute_or_default_by_pointer(tag_name, name, "libusb").text() ==
              expected.value_or("libusb"));
    }
}

void check_node(Orbeln::Xml_node const &node, char const *begin, char const *end, int depth) {
    check(node.end() > begin && node.end() <= end);
    check(depth <= 64);
    node.for_each_sub_node([&](Orbeln::Xml_node const &child) {
        check(child.type().start > node.type().start && child.end() < node.end());
        check_node(child, begin, end, depth + 1);
    });
}

void check_configuration(std::string_view text) {
    xml_well_formedness_warning(std::string(text));
    try {
        Configuration const config{std::string(text)};
        check(!config.plugins().empty());
        for (Configuration::Plugin const &plugin : config.plugins()) {
            Orbeln::Const_byte_range_ptr const type = plugin.node.type();
            check(!plugin.type.empty());
            check(std::string_view(type.start, type.num_bytes) == plugin.type);
            check(plugin.node.end() > type.start + type.num_bytes);
        }
    } catch (Config_error const &e) {
        check(e.what()[0] != 0);
    }
}

/*
 * Texts of up to 1 MiB, and the processor time the walk over one may take:
 * the runtime's node construction with the walk over its children, and the
 * configuration loader. A walk linear in the text takes about 0.3 s over
 * 1 MiB of child nodes in the fuzz build; one that searches the rest of the
 * text for each child takes 1.6 s. The limit lies between, with room for a
 * slower machine, and a floor for short texts that timer noise cannot reach.
 * It is the thread's own time, so other work on the machine does not count.
 */
constexpr std::size_t LONGEST_INPUT = 1 << 20;

std::chrono::microseconds walk_time_limit(std::size_t size) {
    return std::chrono::milliseconds(100) + std::chrono::microseconds(size);
}

std::chrono::microseconds thread_time() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::duration_cast<std::chrono::microseconds>(
                                                std::chrono::nanoseconds(t.tv_nsec));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const *data, std::size_t size) {
    if (size > LONGEST_INPUT)
        return 0;
    static Guard_page guard(LONGEST_INPUT);
    char const *const tag =
        guard.place(std::string_view(reinterpret_cast<char const *>(data), size));
    check_lookups(tag, size);
    std::chrono::microseconds const start = thread_time();
    try {
        Orbeln::Xml_node const node(tag, size);
        check_node(node, tag, tag + size, 0);
    } catch (Orbeln::Xml_node::Invalid_syntax const &) {
    }
    check_configuration(std::string_view(tag, size));
    std::chrono::microseconds const took = thread_time() - start;
    if (took > walk_time_limit(size)) {
        std::fprintf(stderr, "the walk over %zu bytes took %lld ms, more than %lld ms\n", size,
                     static_cast<long long>(took.count() / 1000),
                     static_cast<long long>(walk_time_limit(size).count() / 1000));
        std::abort();
    }
    return 0;
}
