/*
 * Checks how Xml_node finds the extent, type and children of the first element in a text, and how
 * it refuses text that has none. Tables of accepted and refused texts fix the results and the
 * reported byte offsets. Further tests move the start tag's stops across scan steps, count
 * allocations, and close memory pages during a walk. Constructing a node already reads up to its
 * end tag, so structural errors surface there and not while walking.
 */
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <util/xml_node_lookup.h>

#include "guard_page.h"
#include "literal_bytes.h"
#include <allocation_count.h>

namespace {

using Orbeln::Xml_node;

std::string type_of(Xml_node const &node) {
    Orbeln::Const_byte_range_ptr const type = node.type();
    return std::string(type.start, type.num_bytes);
}

/* The node's type followed by its child nodes in brackets, recursively: "vfs[libusb ram]". */
std::string outline(Xml_node const &node) {
    std::string children;
    // The walk visits direct children only; the recursion descends further. For
    // "<a><b><c/><d></d></b><e/></a>" the outer call collects "b[c d]" and then "e", giving "a[b[c
    // d] e]".
    node.for_each_sub_node([&](Xml_node const &child) {
        children += children.empty() ? "" : " ";
        children += outline(child);
    });
    return type_of(node) + (children.empty() ? "" : "[" + children + "]");
}

std::string repeated(char const *s, std::size_t n) {
    std::string r;
    for (std::size_t i = 0; i < n; i++)
        r += s;
    return r;
}

struct Node_case {
    std::string text;
    std::string outline;
    // Counted from the start of the text, with anything skipped in front of the node: 6 bytes of
    // whitespace and the 11 of "<vfs></vfs>" give 17.
    std::size_t end;  /* offset one past the node */
    char const *name; /* its attribute "name", default "-" */
};

TEST(Xml_node, finds_type_end_and_child_nodes) {
    std::string const config = "<?xml version=\"1.0\"?>\n"
                               "<!-- the file systems -->\n"
                               "<vfs>\n"
                               "  <libusb name=\"usb0\"/>\n"
                               "  <!-- <hidden/> -->\n"
                               "  <ram></ram>\n"
                               "</vfs>\n";
    // The deepest nesting that is accepted. The refused cases go beyond it and expect the offset
    // of the 65th start tag, 64 * 3 = 192.
    std::string const deep = repeated("<a>", 64) + repeated("</a>", 64);
    Node_case const cases[]{
        {"<vfs/>", "vfs", 6, "-"},
        {"  \n\t\r\n<vfs></vfs>  trailing", "vfs", 17, "-"},
        {config, "vfs[libusb ram]", config.size() - 1, "-"},
        {"<libusb name=\"usb0\"><x/></libusb>", "libusb[x]", 33, "usb0"},
        {"<vfs><libusb name=\"usb0\"/></vfs>", "vfs[libusb]", 32, "-"},
        {"<libusb foo name=\"x\"/>", "libusb", 22, "-"},
        {"<a><a><a/></a></a><b/>", "a[a[a]]", 18, "-"},
        {"<a><b><c/><d></d></b><e/></a>", "a[b[c d] e]", 29, "-"},
        {"<a x=\"/>\" y='</a>'>text</a>", "a", 27, "-"},
        {"<a name=\"it's\">'</a>", "a", 20, "it's"},
        {"<a>text <![CDATA[<b/></a>]]> more<c/><?pi <d/>?></a>", "a[c]", 52, "-"},
        {"<a></a\n\t>", "a", 9, "-"},
        {"<x-1.y:z/>", "x-1.y:z", 10, "-"},
        {bytes("<a/>\0<b/>"), "a", 4, "-"},
        {deep, repeated("a[", 63) + "a" + repeated("]", 63), deep.size(), "-"},
    };
    for (Node_case const &c : cases) {
        SCOPED_TRACE(c.text);
        Xml_node const node(c.text.data(), c.text.size());
        EXPECT_EQ(outline(node), c.outline);
        EXPECT_EQ(node.end(), c.text.data() + c.end);
        EXPECT_STREQ(node.attribute_or_default("name", "-").text(), c.name);
    }
}

struct Refused_case {
    std::string text;
    // Where the offending construct begins, not where the scan gave up: an element that is never
    // closed is reported at its start tag, a mismatched end tag at the end tag itself.
    std::size_t offset;
    char const *reason;
};

TEST(Xml_node, refuses_text_without_node_structure_naming_the_position) {
    Refused_case const cases[]{
        {"", 0, "no start tag"},
        {"   text<a/>", 3, "no start tag"},
        {"<!-- only a comment -->  ", 25, "no start tag"},
        {bytes("\0<a/>"), 0, "no start tag"},
        {"< a/>", 0, "no tag name"},
        {"<1/>", 0, "no tag name"},
        {"<", 0, "no tag name"},
        {"<a name=\"x/>", 0, "text ends inside this start tag"},
        {"<a/", 0, "text ends inside this start tag"},
        {bytes("<a name=\"x\0\"/>"), 0, "text ends inside this start tag"},
        {"<a x='1' <b/>", 9, "'<' inside a start tag"},
        {"<a>", 0, "text ends before the end tag"},
        {"<a><b/>text", 0, "text ends before the end tag"},
        {"<a></b>", 3, "end tag does not match the start tag at byte 0"},
        {"<a><b></a></b>", 6, "end tag does not match the start tag at byte 3"},
        {"<a><b/></ab>", 7, "end tag does not match"},
        {"<a></a x>", 3, "end tag does not match"},
        {"<a></a", 3, "text ends inside the end tag"},
        {"<!-- open", 0, "text ends inside a comment"},
        {"<a><!-- open</a>", 3, "text ends inside a comment"},
        {"<?xml version=\"1.0\"", 0, "text ends inside a processing instruction"},
        {"<a><![CDATA[</a>", 3, "text ends inside a CDATA section"},
        {repeated("<a>", 66) + repeated("</a>", 66), 64 * 3, "nested too deeply"},
    };
    for (Refused_case const &c : cases) {
        SCOPED_TRACE(c.text);
        try {
            Xml_node const node(c.text.data(), c.text.size());
            ADD_FAILURE() << "made a node of type " << type_of(node);
        } catch (Xml_node::Invalid_syntax const &e) {
            EXPECT_EQ(e.offset(), c.offset);
            std::string const message = e.message();
            EXPECT_NE(message.find(c.reason), std::string::npos) << message;
            // Searching backwards from position 0 can match only at the very front, so the message
            // must start with the position, as in "byte 3: ".
            EXPECT_EQ(message.rfind("byte " + std::to_string(c.offset) + ": ", 0), 0u) << message;
        }
    }
}

/*
 * The start tag is scanned in steps of 16 or 64 bytes: every stop (the
 * closing '>', a quote, an apostrophe, '<', a NUL) is moved across the steps'
 * edges by padding the tag, and the text ends at a guard page, so a read past
 * it faults. Short paddings leave tags under 16 bytes, which the 16-byte
 * steps scan byte by byte.
 */
TEST(Xml_node, start_tag_stops_are_found_at_every_position) {
    Guard_page guard;
    for (std::size_t pad = 0; pad < 140; pad++) {
        std::string const head = "<a" + std::string(pad, ' ');
        SCOPED_TRACE(pad);
        // The node refers to the text at the guard page. Each node is examined before the next
        // text is placed, so no check relies on an earlier text still being there.
        auto node_at = [&](std::string const &text) {
            return Xml_node(guard.place(text), text.size());
        };
        auto refusal_offset = [&](std::string const &text) -> std::size_t {
            try {
                node_at(text);
            } catch (Xml_node::Invalid_syntax const &e) {
                return e.offset();
            }
            // An accepted text gives npos, which equals none of the offsets expected below.
            return std::string::npos;
        };

        // Inside double quotes, '>', an apostrophe and '<' are plain characters and must not end
        // the tag or the value.
        std::string const quoted = head + " b=\"x>'<y\"/>";
        Xml_node const node = node_at(quoted);
        EXPECT_EQ(type_of(node), "a");
        // The type starts one byte behind the '<', so stepping back by one gives the start of the
        // placed text. With no padding the tag has 14 bytes and the node must end 14 bytes behind
        // that start.
        EXPECT_EQ(node.end(), node.type().start - 1 + quoted.size());
        EXPECT_STREQ(node.attribute_or_default("b", "-").text(), "x>'<y");

        std::string const apostrophes = head + " b='x>\"y' c=\"2\"/>";
        Xml_node const other = node_at(apostrophes);
        EXPECT_EQ(other.end(), other.type().start - 1 + apostrophes.size());

        // The NUL lies behind a complete node, so it must not matter: the node ends right behind
        // "/>", 2 bytes after the head.
        std::string const nul_behind = head + bytes("/>\0<b>");
        Xml_node const first = node_at(nul_behind);
        EXPECT_EQ(first.end(), first.type().start - 1 + head.size() + 2);

        // A NUL ends the text like its limit does, within a value or between attributes. Like an
        // unclosed quote, it leaves the start tag unfinished, which is reported at the tag's own
        // '<', byte 0.
        EXPECT_EQ(refusal_offset(head + bytes(" b=\"x\0y\"/>")), 0u);
        EXPECT_EQ(refusal_offset(head + bytes(" b=\"x\" \0/>")), 0u);
        EXPECT_EQ(refusal_offset(head + " b=\"x/>"), 0u);
        EXPECT_EQ(refusal_offset(head + " b='x/>"), 0u);
        // Here the stray '<' itself is reported. The attribute takes 6 bytes, so without padding
        // the offset is 2 + 6 = 8. In the second text the double quote between apostrophes must
        // not open a value.
        EXPECT_EQ(refusal_offset(head + " b=\"x\"<c/>"), head.size() + 6);
        EXPECT_EQ(refusal_offset(head + " b='\"'<c/>"), head.size() + 6);
    }
}

TEST(Xml_node, making_walking_and_looking_up_allocate_nothing) {
    std::string const config = "<?xml version=\"1.0\"?>\n<vfs>\n"
                               "  <libusb name=\"usb0\"/>\n  <!-- a comment -->\n"
                               "  <ram name=\"r\"><inner/></ram>\n</vfs>\n";
    std::size_t children = 0;
    std::size_t found = 0;
    // The text is built before the probe starts and the expectations follow its check, so only the
    // work on nodes is counted.
    Allocation_probe const probe;
    Xml_node const node(config.data(), config.size());
    node.for_each_sub_node([&](Xml_node const &child) {
        children++;
        // Both children have names that differ from "-" in the first character, so each adds 1.
        // The "inner" element is a grandchild and is not visited.
        found += child.attribute_or_default("name", "-").text()[0] != '-';
    });
    probe.expect_none();
    EXPECT_EQ(children, 2u);
    EXPECT_EQ(found, 2u);
}

TEST(Xml_node, null_text_holds_no_node) {
    // The null pointer decides, whatever size comes with it: the text is refused instead of being
    // read.
    EXPECT_THROW(Xml_node(nullptr, 10), Xml_node::Invalid_syntax);
}

/*
 * Pages of text whose access can be taken away page by page: a read of a
 * page made inaccessible faults at once.
 */
class Guarded_pages {
public:
    explicit Guarded_pages(std::size_t count) : _count(count) {
        void *const map = mmap(nullptr, _count * _page_size, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED)
            std::abort();
        _map = static_cast<char *>(map);
    }

    ~Guarded_pages() { munmap(_map, _count * _page_size); }

    // The object owns the mapping; a copy would unmap the same pages a second time.
    Guarded_pages(Guarded_pages const &) = delete;
    Guarded_pages &operator=(Guarded_pages const &) = delete;

    std::size_t page_size() const { return _page_size; }
    char *page(std::size_t i) { return _map + i * _page_size; }

    /* Page `i` readable, every page behind it inaccessible. */
    void readable_up_to(std::size_t i) {
        // Also reopens pages that an earlier call closed, which lets a walk advance the limit.
        // With 10 pages and i = 2, pages 0 to 2 become readable and 3 to 9 inaccessible. Writing
        // is no longer possible afterwards, so the pages must be filled first.
        if (mprotect(page(0), (i + 1) * _page_size, PROT_READ) != 0 ||
            (i + 1 < _count && mprotect(page(i + 1), (_count - i - 1) * _page_size, PROT_NONE)))
            std::abort();
    }

private:
    std::size_t const _page_size = std::size_t(sysconf(_SC_PAGESIZE));
    std::size_t _count;
    char *_map = nullptr;
};

/*
 * Walking the child nodes reads no byte behind the child it is at, so the
 * walk is linear in the text. Each child fills a page of its own; while the
 * walk is at a child, only the pages up to the next child's stay readable.
 */
TEST(Xml_node, walking_the_children_reads_nothing_behind_the_next_child) {
    constexpr std::size_t children = 8;
    Guarded_pages pages(children + 2);
    std::size_t const page = pages.page_size();
    // Puts the head at the page's first byte and the tail at its last, with blanks between them. A
    // child's end tag thus finishes exactly at the page boundary, and the next child starts on the
    // byte behind it.
    auto fill = [&](std::size_t i, std::string const &head, std::string const &tail) {
        std::memset(pages.page(i), ' ', page);
        std::memcpy(pages.page(i), head.data(), head.size());
        std::memcpy(pages.page(i) + page - tail.size(), tail.data(), tail.size());
    };
    fill(0, "<vfs>", "");
    for (std::size_t i = 1; i <= children; i++)
        fill(i, "<libusb name=\"usb" + std::to_string(i) + "\">", "</libusb>");
    fill(children + 1, "</vfs>", "");

    // Made while every page is still readable, because finding the end tag on the last page takes
    // a read of the whole text.
    Xml_node const node(pages.page(0), (children + 2) * page);
    std::vector<std::string> names;
    node.for_each_sub_node([&](Xml_node const &child) {
        names.push_back(child.attribute_or_default("name", "-").text());
        EXPECT_EQ(child.end(), pages.page(names.size() + 1));
        // With the name just added, names.size() is the number of the current child. At child 1,
        // pages 0 to 2 stay open and page 3 onwards is closed: the walk can read child 2 to its
        // end, but looking any further faults. At child 8 the limit reaches page 9, which holds
        // the parent's end tag.
        pages.readable_up_to(names.size() + 1);
    });
    pages.readable_up_to(children + 1);
    std::vector<std::string> expected;
    for (std::size_t i = 1; i <= children; i++)
        expected.push_back("usb" + std::to_string(i));
    EXPECT_EQ(names, expected);
}

} // namespace
