#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <util/xml_node_lookup.h>

#include <allocation_count.h>

#include "guard_page.h"
#include "literal_bytes.h"

namespace {

using Orbeln::Xml_attribute;
using Token = Xml_attribute::Token;

/* The tag name of a start tag that begins at `tag` with `size` characters: behind its '<'. */
Token tag_name_of(char const *tag, std::size_t size) {
    return Token(tag + 1, size - 1);
}

struct Lookup_case {
    std::string tag;
    char const *expected; /* looking up "name", default "libusb" */
    bool is_node;         /* the runtime makes a node of it */
};

Lookup_case const lookup_cases[]{
    {"<libusb/>", "libusb", true},
    {"<libusb>", "libusb", false},
    {"<libusb></libusb>", "libusb", true},
    {"<libusb name=\"usb0\"/>", "usb0", true},
    {"<libusb name=\"usb0\">text</libusb>", "usb0", true},
    {"<libusb name=\"\"/>", "", true},
    {"<libusb name=\"0123456789012345678901234567890123456789012345678901234567890123456789\"/>",
     "012345678901234567890123456789012345678901234567890123456789012", true},
    {"<libusb name=\"012345678901234567890123456789012345678901234567890123456789012\"/>",
     "012345678901234567890123456789012345678901234567890123456789012", true},
    {"<libusb name \t\n= \n\t\"usb0\"/>", "usb0", true},
    {"<libusb\n\t name=\"usb0\" />", "usb0", true},
    {"<libusb Name=\"a\" names=\"b\" nam=\"c\" name=\"d\"/>", "d", true},
    {"<libusb name=\"first\" name=\"second\"/>", "first", true},
    {"<libusb label=\"x\" name=\"usb1\"/>", "usb1", true},
    {"<libusb label=\"x\"name=\"usb1\"/>", "usb1", true},
    {"<libusb label \"x\" name=\"usb1\"/>", "libusb", true},
    {"<libusb label= name=\"usb1\"/>", "libusb", true},
    {"<libusb label='x' name=\"usb1\"/>", "libusb", true},
    {"<libusb foo name=\"x\"/>", "libusb", true},
    {"<libusb name='usb1'/>", "libusb", true},
    {"<libusb name==\"usb1\"/>", "libusb", true},
    {"<libusb name~\"usb1\"/>", "libusb", true},
    {"<libusb 1a=\"x\" name=\"usb1\"/>", "libusb", true},
    {"<libusbname=\"usb1\"/>", "libusb", true},
    {"<libusb\r\nname=\"usb1\"/>", "libusb", true},
    {"<libusb label=\"x\"\r\n name=\"usb1\"/>", "libusb", true},
    {"<libusb name=\"usb1\"\r\n/>", "usb1", true},
    {"<libusb name=\"a>b\"/>", "a>b", true},
    {"<libusb name=\"&amp;&lt;&#34;\"/>", "&amp;&lt;&#34;", true},
    {"<libusb name=\"a\\b\"/>", "a\\b", true},
    {"<libusb name=\"a\\\"/>", "a\\", true},
    {"<libusb name=\"usb0", "libusb", false},
    {"<libusb name=\"usb0/>", "libusb", false},
    {"<libusb name=", "libusb", false},
    {bytes("<libusb name=\"ab\0\"/>"), "ab", false},
    {bytes("<libusb name=\"a\0b\"/>"), "libusb", false},
    {"<libusb x:a=\"1\" x-b=\"2\" x.c=\"3\" x4=\"4\" name=\"usb2\"/>", "usb2", true},
};

/* A way of looking an attribute up: the start tag's classes or the pointer walk. */
struct Lookup_way {
    char const *name;
    Orbeln::String<64> (*lookup)(Token const &tag_name, char const *name,
                                 Orbeln::String<64> const &default_value);
};

/* Every way this processor has; `attribute_or_default` takes the first. */
std::vector<Lookup_way> lookup_ways() {
    std::vector<Lookup_way> ways;
#if defined(__x86_64__)
    if (Orbeln::tag_blocks_by_vector())
        ways.push_back({"classes", Orbeln::attribute_or_default_by_classes});
#endif
    ways.push_back({"pointer", Orbeln::attribute_or_default_by_pointer});
    return ways;
}

/* Looks up "name" and proves that the lookup neither throws nor allocates. */
std::string lookup_name(auto const &lookup) {
    Allocation_probe const probe;
    Orbeln::String<64> result("");
    EXPECT_NO_THROW(result = lookup());
    probe.expect_none();
    EXPECT_TRUE(result.well_formed());
    return result.text();
}

TEST(Xml_attribute, lookup_of_name_in_start_tags) {
    Guard_page guard;
    for (Lookup_case const &c : lookup_cases) {
        SCOPED_TRACE(c.tag);
        /* The tag name's limit is the end of the text, the last byte before the guard page. */
        char const *const tag = guard.place(c.tag);
        Token const tag_name = tag_name_of(tag, c.tag.size());
        EXPECT_EQ(
            lookup_name([&] { return Orbeln::attribute_or_default(tag_name, "name", "libusb"); }),
            c.expected);
        for (Lookup_way const &way : lookup_ways())
            EXPECT_EQ(lookup_name([&] { return way.lookup(tag_name, "name", "libusb"); }),
                      c.expected)
                << way.name;

        if (c.is_node) {
            Orbeln::Xml_node const node(c.tag.data(), c.tag.size());
            EXPECT_EQ(lookup_name([&] { return node.attribute_or_default("name", "libusb"); }),
                      c.expected);
        }
    }
}

struct Attribute_case {
    std::string text;
    bool well_formed;
    char const *name;
    std::string value;
    std::size_t next; /* offset of the token behind the value */
};

Attribute_case const attribute_cases[]{
    {"a=\"b\"/>", true, "a", "b", 5},
    {" \t\nlong-name\n=\t \"b c\" rest", true, "long-name", "b c", 21},
    {"a=\"\"", true, "a", "", 4},
    {bytes("a=\"xy\0\""), true, "a", "xy", 7},
    {"a=\"b\"c=\"d\"", true, "a", "b", 5},
    {"", false, "", "", 0},
    {"a", false, "", "", 0},
    {"a=", false, "", "", 0},
    {"a=\"b", false, "", "", 0},
    {"a='b'", false, "", "", 0},
    {"=\"b\"", false, "", "", 0},
    {"a==\"b\"", false, "", "", 0},
    {"a;\"b\"", false, "", "", 0},
    {"a b=\"c\"", false, "", "", 0},
    {"1=\"b\"", false, "", "", 0},
    {"\ra=\"b\"", false, "", "", 0},
    {"a\r=\"b\"", false, "", "", 0},
    {"a=\r\"b\"", false, "", "", 0},
    {bytes("a=\"x\0y\""), false, "", "", 0},
};

TEST(Xml_attribute, parses_well_formed_attributes_and_refuses_the_rest) {
    Guard_page guard;
    for (Attribute_case const &c : attribute_cases) {
        SCOPED_TRACE(c.text);
        char const *const text = guard.place(c.text);
        Token const t(text, c.text.size());
        EXPECT_EQ(Xml_attribute::well_formed_at(t), c.well_formed);
        if (!c.well_formed) {
            EXPECT_THROW(Xml_attribute{t}, Xml_attribute::Invalid_syntax);
            continue;
        }
        Xml_attribute const a(t);
        std::string const name = c.name;
        EXPECT_TRUE(a.has_name(name.c_str()));
        EXPECT_FALSE(a.has_name((name + "x").c_str()));
        EXPECT_FALSE(a.has_name(name.substr(0, name.size() - 1).c_str()));
        std::string capitalised = name;
        capitalised[0] = char(std::toupper(capitalised[0]));
        EXPECT_FALSE(a.has_name(capitalised.c_str()));

        Orbeln::Const_byte_range_ptr const value = a.value_text();
        EXPECT_EQ(std::string(value.start, value.num_bytes), c.value);
        EXPECT_EQ(a.next_token().first(), text + c.next);
    }
}

} // namespace

namespace {

/* The identifier classes written out again, apart from the scanner's table. */
bool may_follow(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-' || c == '.';
}

/*
 * Identifier runs are classified 16 bytes at a time. Every byte value is put
 * behind identifiers of every length up to 40, so that it falls on each
 * position of a step and on the last, overlapping step; the text ends at a
 * guard page, so a read past the limit faults.
 */
TEST(Xml_attribute, identifier_runs_stop_at_every_byte_and_position) {
    Guard_page guard;
    std::string const inner = "bZ_:-.09y";
    for (std::size_t length = 1; length <= 40; length++) {
        SCOPED_TRACE(length);
        std::string run = "a";
        for (std::size_t i = 1; i < length; i++)
            run += inner[i % inner.size()];

        EXPECT_EQ(Orbeln::identifier_length(guard.place(run), run.size()), length)
            << "a run that reaches the limit";
        for (int b = 0; b < 256; b++) {
            std::string const text = run + char(b);
            SCOPED_TRACE(b);
            EXPECT_EQ(Orbeln::identifier_length(guard.place(text), text.size()),
                      may_follow(char(b)) ? length + 1 : length);
        }
    }
}

/*
 * The lookup skips attributes whose names and values end on every position
 * of a 16-byte step, in tags that end at a guard page; lengths up to 100
 * put them across the edges of 64-byte blocks as well.
 */
TEST(Xml_attribute, lookup_skips_attributes_of_every_length) {
    Guard_page guard;
    for (std::size_t length = 1; length <= 100; length++) {
        SCOPED_TRACE(length);
        std::string const skipped = "x" + std::string(length - 1, 'y');
        struct Variant {
            std::string tag;
            char const *expected;
        };
        Variant const variants[]{
            {"<t " + skipped + "=\"" + skipped + "\" name=\"found\"/>", "found"},
            {"<t " + skipped + "=\"" + skipped + "\"name=\"found\"", "found"},
            {"<t " + skipped + " = \"" + skipped + "\" name=\"found\"", "found"},
            {"<t " + skipped + "=\"" + skipped + "\" name=\"found", "libusb"},
            {"<t " + skipped + "=\"" + skipped, "libusb"},
            {"<t " + skipped + "=", "libusb"},
            {"<t " + skipped, "libusb"},
            {"<t " + skipped + "\r=\"v\" name=\"found\"", "libusb"},
            {"<t name" + skipped + "=\"v\" name=\"found\"", "found"},
            {"<t name=\"" + skipped + "\"", skipped.c_str()},
        };
        for (Variant const &v : variants) {
            SCOPED_TRACE(v.tag);
            char const *const tag = guard.place(v.tag);
            for (Lookup_way const &way : lookup_ways())
                EXPECT_EQ(lookup_name([&] {
                              return way.lookup(tag_name_of(tag, v.tag.size()), "name", "libusb");
                          }),
                          std::string(v.expected).substr(0, 63))
                    << way.name;
        }
    }
}

} // namespace

namespace {

/*
 * A range shorter than 16 bytes is searched with one load that ends at its
 * end and reaches back into the bytes the caller allows in front of it. Each
 * stop is put at every position of ranges up to 20 bytes, with up to 20
 * bytes allowed in front, and the text is placed both ways against a guard
 * page: a read past the range's end, or further back than allowed, faults.
 */
TEST(Xml_attribute, short_searches_read_only_the_allowed_bytes) {
    Guard_page guard;
    struct Stop {
        char const *name;
        char byte;
        bool ends_value;      /* NUL or quote: the value search stops */
        bool ends_identifier; /* not an identifier character */
    };
    Stop const stops[]{
        {"quote", '"', true, true},    {"NUL", '\0', true, true},
        {"space", ' ', false, true},   {"slash", '/', false, true},
        {"letter", 'q', false, false}, {"colon", ':', false, false},
        {"hyphen", '-', false, false}, {"byte 255", '\xff', false, true},
    };
    for (std::size_t before = 0; before <= 20; before++) {
        for (std::size_t n = 0; n <= 20; n++) {
            for (Stop const &stop : stops) {
                for (std::size_t at = 0; at <= n; at++) {
                    SCOPED_TRACE(std::string(stop.name) + " at " + std::to_string(at) + " of " +
                                 std::to_string(n) + ", " + std::to_string(before) + " before");
                    /* The bytes in front hold every stop, which must not be found there. */
                    std::string text =
                        before == 0 ? "" : std::string(1, '\0') + std::string(before - 1, '"');
                    text += std::string(n, 'a');
                    if (at < n)
                        text[before + at] = stop.byte;
                    std::size_t const value_stop = at < n && stop.ends_value ? at : n;
                    std::size_t const identifier_stop = at < n && stop.ends_identifier ? at : n;
                    for (char const *const first :
                         {guard.place(text), guard.place_at_start(text)}) {
                        char const *const p = first + before;
                        EXPECT_EQ(Orbeln::find_nul_or<'"'>(p, n, before), value_stop);
                        EXPECT_EQ(Orbeln::find_non_identifier_char(p, n, before), identifier_stop);
                    }
                }
            }
        }
    }
}

} // namespace
