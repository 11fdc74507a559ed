#pragma once

#include <cstddef>

#include <orbeln/byte_range.h>
#include <orbeln/exception.h>

namespace Orbeln {

template <std::size_t N>
class String;

/*
 * A configuration node: one XML element, viewed in a text it does not own.
 * The text must outlive the node and every node, token or attribute taken
 * from it. A node is a small value and is copied freely.
 *
 * The runtime makes nodes from text and walks their child nodes. It finds the
 * structure only (start tag, nesting, end tag) and does not validate the
 * attributes: reading them is the business of whoever reads the node, through
 * `attribute_or_default`, which scans the start tag from `_tag_name` on.
 */
class Xml_node {
public:
    /*
     * The text holds no node: no start tag, an end tag that does not match,
     * a text that ends inside a tag or before the node's end tag, or nodes
     * nested more than MAX_DEPTH levels below the first.
     */
    class [[gnu::visibility("default")]] Invalid_syntax : public Exception {
    public:
        /* `what` is copied into the exception, cut to fit. */
        Invalid_syntax(std::size_t offset, char const *what);
        ~Invalid_syntax() override;

        /* Where the fault was found: bytes from the start of the text. */
        std::size_t offset() const {
            return _offset;
        }

        /* What was found, naming the offset. */
        char const *message() const {
            return _message;
        }

    private:
        std::size_t _offset;
        char _message[128];
    };

    /*
     * The first node of the `size` bytes at `text`. Whitespace, processing
     * instructions (the XML declaration `<?...?>`) and comments may stand
     * before it. The text ends after `size` bytes or at its first NUL,
     * whichever comes first. Throws `Invalid_syntax`.
     */
    [[gnu::visibility("default")]] Xml_node(char const *text, std::size_t size);

    /* The most levels of nodes below the first, so that hostile text cannot exhaust the stack. */
    static constexpr unsigned MAX_DEPTH = 64;

    /* The tag name: a view into the text. */
    Const_byte_range_ptr type() const { return {_tag_name.first, _tag_name.length}; }

    /* One past the node's last character: behind its `/>` or its end tag. */
    char const *end() const { return _end; }

    /* Calls `fn(Xml_node const &)` for each child node, in text order. */
    template <typename FN>
    void for_each_sub_node(FN const &fn) const {
        _for_each_sub_node(
            [](void const *f, Xml_node const &node) { (*static_cast<FN const *>(f))(node); }, &fn);
    }

    /*
     * The value of the attribute `name` of the start tag, cut to 63
     * characters, or `default_value` when the start tag holds no such
     * attribute or a malformed attribute stands before it. Never throws,
     * allocates nothing. Defined in util/xml_node_lookup.h, which a caller
     * includes.
     */
    inline String<64> attribute_or_default(char const *name, String<64> default_value) const;

private:
    /* The stamp of the binary interface hashes the layout of the fields. */
    friend struct Binary_interface;

    /*
     * The tag name: where it begins, its length, and the characters available
     * from there to the end of the start tag, its '>' included. The lookup
     * makes the scanner's token of the tag name from these three.
     */
    struct Tag_name {
        char const *first;
        std::size_t length;
        std::size_t limit;
    } _tag_name;

    char const *_end;

    /* The node of an element already found: its tag name, its start tag's '>' and its end. */
    Xml_node(char const *name, std::size_t name_length, char const *start_tag_end, char const *end);

    [[gnu::visibility("default")]] void
    _for_each_sub_node(void (*call)(void const *fn, Xml_node const &node), void const *fn) const;
};

} // namespace Orbeln
