/*
 * Walks the XML tokenizer over short texts and checks kind, length, position and remaining limit
 * at each step. `token_cases` supplies texts with the tokens expected from them, and a second test
 * moves the end of a quoted string through many positions. Both place their texts against a guard
 * page, so reading beyond the limit crashes the test instead of passing unnoticed.
 */
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <util/xml_attribute.h>

#include "guard_page.h"
#include "literal_bytes.h"

namespace {

using Token = Orbeln::Xml_attribute::Token;

struct Expected_token {
    Token::Kind kind;
    std::size_t length;
};

// Needed for comparing whole vectors of tokens in one EXPECT_EQ; the output operator below makes a
// mismatch readable.
bool operator==(Expected_token const &a, Expected_token const &b) {
    return a.kind == b.kind && a.length == b.length;
}

std::ostream &operator<<(std::ostream &os, Expected_token const &t) {
    // Indexed by the kind's value, so the order here has to follow that of the enumerators.
    static char const *const names[] = {"END_OF_TEXT", "IDENTIFIER", "DIGITS",
                                        "WHITESPACE",  "QUOTED",     "SINGLE_CHAR"};
    return os << names[t.kind] << "/" << t.length;
}

struct Token_case {
    std::string name;
    std::string text;
    // May be smaller than the text, to test a cut in the middle of a token.
    std::size_t limit;
    // Hands the tokenizer a null pointer in place of the text, with the limit unchanged.
    bool null_first;
    std::vector<Expected_token> tokens; /* in order, ending with END_OF_TEXT */
};

constexpr auto END = Token::END_OF_TEXT;
constexpr auto ID = Token::IDENTIFIER;
constexpr auto DIG = Token::DIGITS;
constexpr auto WS = Token::WHITESPACE;
constexpr auto QUO = Token::QUOTED;
constexpr auto CHR = Token::SINGLE_CHAR;

std::vector<Token_case> token_cases() {
    // Lengths of quoted tokens include both quotes, so the first row adds up to its limit: 4 + 1 +
    // 6 + 1 + 1 = 13. A quoted string without a closing quote inside the limit gives END_OF_TEXT,
    // not a shorter token. A NUL within quotes does the same, unless it stands directly before the
    // closing quote. Rows with a NUL go through `bytes`, since a string built from the bare
    // literal would stop there.
    std::vector<Token_case> cases{
        {"attribute and tag end",
         "name=\"usb0\"/>",
         13,
         false,
         {{ID, 4}, {CHR, 1}, {QUO, 6}, {CHR, 1}, {CHR, 1}, {END, 0}}},
        {"identifier with every inner class", "x-1.y:z_2", 9, false, {{ID, 9}, {END, 0}}},
        {"leading hyphen", "-a", 2, false, {{CHR, 1}, {ID, 1}, {END, 0}}},
        {"leading full stop", ".a", 2, false, {{CHR, 1}, {ID, 1}, {END, 0}}},
        {"digit before letter", "1a", 2, false, {{DIG, 1}, {ID, 1}, {END, 0}}},
        {"digit run", "0123456789x", 11, false, {{DIG, 10}, {ID, 1}, {END, 0}}},
        {"colon alone", ":", 1, false, {{ID, 1}, {END, 0}}},
        {"underscore and colon start identifiers",
         "_a :b",
         5,
         false,
         {{ID, 2}, {WS, 1}, {ID, 2}, {END, 0}}},
        {"whitespace run", "\t\n \t", 4, false, {{WS, 4}, {END, 0}}},
        {"carriage return is no whitespace", "\r\n", 2, false, {{CHR, 1}, {WS, 1}, {END, 0}}},
        {"vertical tab and form feed are no whitespace",
         "\v\f",
         2,
         false,
         {{CHR, 1}, {CHR, 1}, {END, 0}}},
        {"empty quoted string", "\"\"", 2, false, {{QUO, 2}, {END, 0}}},
        {"backslash escapes nothing", "\"a\\\"b\"", 6, false, {{QUO, 4}, {ID, 1}, {END, 0}}},
        {"quoted within limit", "\"abc\"", 5, false, {{QUO, 5}, {END, 0}}},
        {"quoted with room behind", "\"abc\"x", 6, false, {{QUO, 5}, {ID, 1}, {END, 0}}},
        {"limit cuts closing quote", "\"abc\"", 4, false, {{END, 0}}},
        {"limit cuts quoted string early", "\"ab\" x", 2, false, {{END, 0}}},
        {"quote as last character", "a\"", 2, false, {{ID, 1}, {END, 0}}},
        {"quote alone", "\"", 1, false, {{END, 0}}},
        {"NUL before closing quote", bytes("\"ab\0\""), 5, false, {{QUO, 5}, {END, 0}}},
        {"NUL inside quotes", bytes("\"a\0b\""), 5, false, {{END, 0}}},
        {"NUL after opening quote", bytes("\"\0b\""), 4, false, {{END, 0}}},
        {"NUL alone between quotes", bytes("\"\0\""), 3, false, {{QUO, 3}, {END, 0}}},
        {"NUL first", bytes("\0a"), 2, false, {{END, 0}}},
        {"NUL ends identifier", bytes("ab\0c"), 4, false, {{ID, 2}, {END, 0}}},
        {"limit cuts identifier", "abcdef", 3, false, {{ID, 3}, {END, 0}}},
        {"limit cuts whitespace", "a  \t b", 3, false, {{ID, 1}, {WS, 2}, {END, 0}}},
        {"limit cuts digits", "12345", 2, false, {{DIG, 2}, {END, 0}}},
        {"bytes of a multi-byte character", "\xc3\xa9", 2, false, {{CHR, 1}, {CHR, 1}, {END, 0}}},
        {"limit 0", "abc", 0, false, {{END, 0}}},
        {"null first pointer", "", 5, true, {{END, 0}}},
        {"null first pointer, limit 0", "", 0, true, {{END, 0}}},
    };
    /* Every byte from 128 to 255 and every control character but tab and newline. */
    for (int c = 1; c < 256; c++) {
        // Leaves out the printable characters from 32 to 126, which belong to several kinds. The
        // loop starts at 1 because a NUL ends the text and has its own row.
        if (c == '\t' || c == '\n' || (c >= 32 && c < 127))
            continue;
        // The braces make a string of these two characters; parentheses would select the
        // constructor that repeats 'a' `c` times.
        std::string const text{char(c), 'a'};
        cases.push_back(
            {"byte " + std::to_string(c), text, 2, false, {{CHR, 1}, {ID, 1}, {END, 0}}});
    }
    return cases;
}

/*
 * Each text is placed so that its last available character is the last
 * readable byte before a guard page: a read at or past the limit faults.
 */
TEST(Token, walks_each_text_token_by_token_within_its_limit) {
    // Shared by the rows: placing the next text overwrites the last one, which is fine as no token
    // outlives its row.
    Guard_page guard;
    for (Token_case const &c : token_cases()) {
        SCOPED_TRACE(c.name);
        char const *const first =
            c.null_first ? nullptr : guard.place(std::string_view(c.text).substr(0, c.limit));

        std::vector<Expected_token> seen;
        Token t(first, c.limit);
        // Where the next token has to start and how much has to be left, worked out from the
        // lengths seen so far and not from the tokenizer's own pointers.
        char const *expected_first = first;
        std::size_t expected_limit = c.limit;
        // Allows one step more than expected. A tokenizer that misses the end then produces a list
        // that is too long and fails the comparison, instead of looping on.
        for (std::size_t i = 0; i <= c.tokens.size(); i++) {
            EXPECT_EQ(t.first(), expected_first) << "token " << i << " is not behind the previous";
            EXPECT_EQ(t.limit(), expected_limit);
            seen.push_back({t.kind(), t.length()});

            // Tried on each token on the way. A run of whitespace is one token, so a single skip
            // must land on something else; on other kinds the skip must change nothing.
            Token const skipped = t.skip_whitespace();
            if (t.kind() == Token::WHITESPACE) {
                EXPECT_EQ(skipped.first(), t.first() + t.length());
                EXPECT_NE(skipped.kind(), Token::WHITESPACE);
            } else {
                EXPECT_EQ(skipped.first(), t.first());
                EXPECT_EQ(skipped.length(), t.length());
            }

            // The end is a resting place: going on from it gives the same position, limit and
            // kind, so a caller that steps once too often stays within the text.
            if (t.kind() == Token::END_OF_TEXT) {
                Token const after_end = t.next();
                EXPECT_EQ(after_end.first(), t.first());
                EXPECT_EQ(after_end.limit(), t.limit());
                EXPECT_EQ(after_end.kind(), Token::END_OF_TEXT);
                break;
            }
            // A null row should have left the loop at its first token. If it has not, this avoids
            // arithmetic on a null pointer.
            if (expected_first != nullptr)
                expected_first += t.length();
            expected_limit -= t.length();
            t = t.next();
        }
        EXPECT_EQ(seen, c.tokens);
    }
}

/*
 * Long quoted strings are searched 16 bytes at a time. A closing quote, a NUL
 * directly before it, a NUL elsewhere and the end of the limit are put at
 * every position up to 40, and each string ends at a guard page. The
 * expected length is the closing quote's position plus one, or 0.
 */
TEST(Token, quoted_strings_end_at_every_position_within_the_limit) {
    Guard_page guard;
    for (std::size_t close = 1; close < 40; close++) {
        SCOPED_TRACE(close);
        // The opening quote and `close` - 1 letters fill indexes 0 to `close` - 1, so whatever a
        // variant appends begins at index `close`.
        std::string const value = "\"" + std::string(close - 1, 'v');
        struct Variant {
            char const *name;
            std::string text;
            std::size_t length;
        };
        // With `close` at 16 the value fills the first 16 bytes exactly. The closing quote is then
        // at index 16, giving length 17, and with a NUL before it at index 17, giving length 18. A
        // NUL with another character behind it, or with no quote at all, gives 0.
        Variant const variants[]{
            {"closed", value + "\"", close + 1},
            {"closed, more text behind", value + "\" x=\"" + std::string(20, 'w') + "\"",
             close + 1},
            {"unclosed", value, 0},
            {"NUL before the closing quote", value + std::string(1, '\0') + "\"", close + 2},
            {"NUL before the last character", value + std::string(1, '\0') + "v\"", 0},
            {"NUL at the limit", value + std::string(1, '\0'), 0},
        };
        for (Variant const &v : variants) {
            SCOPED_TRACE(v.name);
            // The limit is the full length of the text, so the byte behind it is already on the
            // guard page, also when the search works in blocks.
            Token const t(guard.place(v.text), v.text.size());
            EXPECT_EQ(t.length(), v.length);
            EXPECT_EQ(t.kind(), v.length == 0 ? Token::END_OF_TEXT : Token::QUOTED);
        }
    }
}

} // namespace
