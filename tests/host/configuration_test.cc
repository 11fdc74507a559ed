#include <string>

#include <gtest/gtest.h>

#include "base/configuration.h"

/*
 * The configuration as vfs-host reads it: the well-formedness check's
 * warning, with its limits on depth and memory, and a text that begins with
 * UTF-8's byte-order mark.
 */

namespace {

std::string repeated(std::string const &s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; i++)
        out += s;
    return out;
}

/* `levels` nested elements, the innermost one empty. */
std::string nested(std::size_t levels) {
    // `levels` must be at least 1, as 0 would wrap around in the subtraction.
    return repeated("<a>", levels - 1) + "<a/>" + repeated("</a>", levels - 1);
}

std::string const BOM = "\xEF\xBB\xBF";

TEST(Well_formedness_warning, names_the_fault_or_where_and_why_the_check_stopped) {
    struct Case {
        char const *name;
        std::string text;
        std::string warning; /* "": none; else a part of it */
    };
    std::string attributes = "<vfs";
    // Numbered names keep the attributes distinct, since a repeated name would itself be a fault
    // in the XML.
    for (int i = 0; i < 2'000'000; i++)
        attributes += " a" + std::to_string(i) + "=\"\"";
    attributes += "><libusb/></vfs>";
    // In the 66-level text, 65 opening tags fill columns 1 to 195 and the empty element 196 to
    // 199, so the check stops at column 200. In the mismatched one, column 11 is where the name in
    // `</vfs>` starts.
    Case const cases[]{
        {"well-formed", "<vfs><libusb/></vfs>", ""},
        {"mismatched", "<vfs><a></vfs>",
         "not well-formed XML at line 1, column 11: mismatched tag"},
        {"as deep as nodes may be", nested(65), ""},
        {"a level deeper", nested(66),
         "not checked past line 1, column 200: nodes nested more than 64 levels deep"},
        {"16 MiB of nesting", repeated("<a>", (16 << 20) / 3), "nodes nested more than 64"},
        {"20 MiB of attributes", attributes,
         "not checked past line 1, column 1: checking it needs more than 8 MiB"},
        {"16 MiB of plug-ins",
         "<vfs>" + repeated("<libusb name=\"u\"/>", (16 << 20) / 18) + "</vfs>", ""},
        {"a byte-order mark", BOM + "<vfs><libusb/></vfs>", ""},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.name);
        std::string const warning = xml_well_formedness_warning(c.text);
        if (c.warning.empty())
            EXPECT_EQ(warning, "");
        else
            EXPECT_NE(warning.find(c.warning), std::string::npos) << warning;
    }
}

TEST(Configuration, a_byte_order_mark_at_the_start_is_skipped) {
    Configuration const config(BOM + "<vfs><libusb name=\"usb0\"/></vfs>");
    ASSERT_EQ(config.plugins().size(), 1u);
    EXPECT_EQ(config.plugins()[0].type, "libusb");
}

TEST(Configuration, faults_behind_a_byte_order_mark_are_placed_in_the_text_behind_it) {
    try {
        Configuration const config(BOM + "\n  <vfs>");
        ADD_FAILURE() << "made a configuration";
    } catch (Config_error const &e) {
        EXPECT_STREQ(e.what(), "configuration: line 2, column 3: text ends before the end tag of "
                               "this node");
    }
}

} // namespace
