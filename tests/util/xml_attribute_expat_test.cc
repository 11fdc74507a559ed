/*
 * Generates random start tags, has expat read each one, and expects Xml_node to find the same
 * value under each name expat reports. Each round draws a tag name and up to five attributes,
 * records the names in a set, and lets expat confirm that the text is well-formed before the
 * lookup sees it. A name drawn afterwards, if the tag lacks it, must yield the default.
 */
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <expat.h>
#include <gtest/gtest.h>

#include <util/xml_node_lookup.h>

/*
 * Our lookup against a real XML parser, on start tags where the two must
 * agree: well-formed attributes with distinct names, double-quoted values that
 * hold no character that XML decodes or normalises ('&', '<', tab,
 * newline, carriage return) and only ASCII.
 */

namespace {

using Attributes = std::vector<std::pair<std::string, std::string>>;

/* The attributes of the root element as expat reports them; false when it refuses the text. */
bool expat_attributes(std::string const &text, Attributes &out) {
    XML_Parser const parser = XML_ParserCreate(nullptr);
    XML_SetUserData(parser, &out);
    XML_SetStartElementHandler(parser, [](void *data, XML_Char const *, XML_Char const **atts) {
        auto &attributes = *static_cast<Attributes *>(data);
        // The handler runs for every start element, so elements behind one that had attributes
        // must not add theirs.
        if (!attributes.empty())
            return;
        for (std::size_t i = 0; atts[i] != nullptr; i += 2)
            attributes.emplace_back(atts[i], atts[i + 1]);
    });
    // The final 1 marks the text as complete, which makes expat refuse an element left open.
    bool const ok = XML_Parse(parser, text.data(), int(text.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return ok;
}

class Tag_generator {
public:
    explicit Tag_generator(unsigned seed) : _random(seed) {}

    std::string identifier() {
        static char const first[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_";
        static char const rest[] =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_-.0123456789";
        std::string s(1, pick(first));
        for (std::size_t n = below(8); n > 0; n--)
            s += pick(rest);
        return s;
    }

    std::string whitespace(std::size_t min) {
        static char const space[] = " \t\n";
        std::string s;
        for (std::size_t n = min + below(3); n > 0; n--)
            s += pick(space);
        return s;
    }

    /* Printable ASCII but '"', '&' and '<'; sometimes longer than a file name holds. */
    std::string value() {
        std::string s;
        // One value in four has 60 to 79 characters, on both sides of the 63 that a result holds;
        // the others have 0 to 11.
        for (std::size_t n = below(4) == 0 ? 60 + below(20) : below(12); n > 0; n--) {
            char c;
            do
                c = char(' ' + below(95));
            while (c == '"' || c == '&' || c == '<');
            s += c;
        }
        return s;
    }

    // Draws from 0 to n - 1. n must be at least 1, as 0 would wrap to the largest number.
    std::size_t below(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(_random);
    }

private:
    std::mt19937 _random;

    template <std::size_t N>
    char pick(char const (&chars)[N]) {
        // N counts the literal's closing NUL, which must not be drawn: " \t\n" has N = 4, so the
        // index runs from 0 to 2.
        return chars[below(N - 1)];
    }
};

std::string first_63(std::string const &s) {
    return s.substr(0, 63);
}

TEST(Xml_attribute, lookup_agrees_with_expat_on_well_formed_start_tags) {
    Tag_generator gen(20240611);
    for (int tag_index = 0; tag_index < 3000; tag_index++) {
        std::set<std::string> names;
        std::string const tag_name = gen.identifier();
        std::string text = "<" + tag_name;
        std::size_t const num_attributes = gen.below(6);
        for (std::size_t i = 0; i < num_attributes; i++) {
            std::string name = gen.identifier();
            // XML forbids a repeated name in one tag. The set keeps it once and the tag skips it,
            // so both sizes stay equal below.
            if (!names.insert(name).second)
                continue;
            text += gen.whitespace(1) + name + gen.whitespace(0) + "=" + gen.whitespace(0) + "\"" +
                    gen.value() + "\"";
        }
        text += gen.whitespace(0) + (gen.below(2) ? "/>" : "></" + tag_name + ">");
        SCOPED_TRACE(text);

        Attributes expected;
        ASSERT_TRUE(expat_attributes(text, expected)) << "the generator made malformed XML";
        ASSERT_EQ(expected.size(), names.size());

        Orbeln::Xml_node const node(text.data(), text.size());
        for (auto const &[name, value] : expected)
            EXPECT_EQ(node.attribute_or_default(name.c_str(), "<none>").text(), first_63(value))
                << name;

        std::string absent = gen.identifier();
        if (names.count(absent) == 0) {
            EXPECT_STREQ(node.attribute_or_default(absent.c_str(), "<none>").text(), "<none>");
        }
    }
}

} // namespace
