/*
 * Pins down the bounded text helpers and the 64-byte string built on them: how much they write,
 * where they cut and how far they read. A string stores a buffer and a size that counts the
 * terminating NUL, so 63 characters are the most it keeps. Exact heap blocks and a guard page
 * expose reads past the permitted end, and marker bytes expose stray writes. `String_fields`
 * reaches the stored fields directly, to build broken strings and to look at unfinished ones.
 */
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <string_fields.h>
#include <util/string.h>
#include <util/text.h>

#include "guard_page.h"

namespace {

using Orbeln::Filename;
using Orbeln::String_fields;

// These lengths lie on both sides of the 63-character limit. In the longer ones an 'X' stands
// wherever a character has to be cut off, so a cut one place too late shows in the result.
std::string const text_30(30, 't');
std::string const text_62(62, 'n');
std::string const text_63(63, 'n');
std::string const text_64 = text_63 + "X";
std::string const text_100 = text_63 + std::string(37, 'X');
std::string const text_70 = text_63 + std::string(7, 'X');

// Occurs in none of the texts written by these tests, so a byte that still holds it has not been
// overwritten.
constexpr char MARKER = '\x5a';

/* A heap block of exactly these bytes, with no terminator behind them: reads past it are
 * reported in sanitizer builds. */
std::unique_ptr<char[]> exact_block(char const *bytes, std::size_t n) {
    std::unique_ptr<char[]> block(new char[n]);
    std::memcpy(block.get(), bytes, n);
    return block;
}

TEST(Strlen, counts_up_to_the_first_nul) {
    struct Case {
        char const *s;
        std::size_t len;
    };
    // A null pointer counts as length 0, and bytes above 127 count like others. The literal with a
    // NUL inside stops at 2 although more characters follow.
    static Case const cases[]{{nullptr, 0}, {"", 0}, {"abc", 3}, {"ab\0cd", 2}, {"\xff\x01", 2}};
    for (Case const &c : cases) {
        SCOPED_TRACE(c.s ? c.s : "(null)");
        EXPECT_EQ(Orbeln::strlen(c.s), c.len);
    }
}

TEST(Copy_bounded, cuts_to_size_and_terminates) {
    struct Case {
        char const *name;
        char const *src;
        std::size_t size;
        std::size_t written; /* bytes from the start that must equal `expected` */
        char const *expected;
    };
    // `written` includes the NUL: a size of 3 turns "abc" into 'a', 'b' and NUL, which is 3 bytes.
    // With a size of 10 only 4 bytes change, since the rest is not padded.
    static Case const cases[]{
        {"size 0 writes nothing", "abc", 0, 0, ""},
        {"size 1 writes only the NUL", "abc", 1, 1, ""},
        {"cut to size - 1", "abc", 3, 3, "ab"},
        {"exact fit", "abc", 4, 4, "abc"},
        {"room left stays untouched", "abc", 10, 4, "abc"},
        {"empty source", "", 5, 1, ""},
        {"63 characters into 128 bytes", text_63.c_str(), 128, 64, text_63.c_str()},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.name);
        // Larger than the largest size used, 128, so that bytes beyond the size given are checked
        // as well.
        char dst[130];
        std::memset(dst, MARKER, sizeof dst);
        Orbeln::copy_bounded(dst, c.src, c.size);
        EXPECT_EQ(std::memcmp(dst, c.expected, c.written), 0);
        for (std::size_t i = c.written; i < sizeof dst; i++)
            ASSERT_EQ(dst[i], MARKER) << "byte " << i;
    }
}

TEST(Copy_bounded, reads_the_source_no_further_than_size_minus_one) {
    /* An unterminated source of exactly size - 1 characters. */
    auto const src = exact_block("abcd", 4);
    // Five bytes take the four characters and the NUL. The copy has to stop for lack of room,
    // since no NUL in the source would stop it.
    char dst[5];
    Orbeln::copy_bounded(dst, src.get(), sizeof dst);
    EXPECT_STREQ(dst, "abcd");
}

TEST(Copy_bounded, size_zero_does_not_read_the_source) {
    char dst = MARKER;
    // A null source shows that nothing is read: with size 0 there is no room even for the NUL.
    Orbeln::copy_bounded(&dst, nullptr, 0);
    EXPECT_EQ(dst, MARKER);
}

TEST(Compare_bounded, equal_over_the_limit) {
    struct Case {
        char const *a;
        char const *b;
        std::size_t limit;
        bool equal;
    };
    // The limit decides how much counts: "abc" and "abd" are equal over 2 characters and differ
    // over 3. A NUL ends the comparison before the limit does, so what follows it in the last row
    // has no effect.
    static Case const cases[]{
        {"abc", "abd", 2, true},
        {"abc", "abd", 3, false},
        {"x", "y", 1, false},
        {"abc", "abd", SIZE_MAX, false},
        {"ab", "abc", SIZE_MAX, false},
        {"abc", "ab", SIZE_MAX, false},
        {"", "", SIZE_MAX, true},
        {"x", "y", 0, true},
        {"abc", "abc", SIZE_MAX, true},
        {"abc", "abc", 3, true},
        {"ab", "ab", 10, true},
        {"a", "", SIZE_MAX, false},
        {"", "a", SIZE_MAX, false},
        {"A", "a", SIZE_MAX, false},
        {"\xff", "\x7f", SIZE_MAX, false},
        {"ab\0x", "ab\0y", SIZE_MAX, true},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " | " + c.b + " | " + std::to_string(c.limit));
        // Only zero or non-zero is checked; these tests do not pin down the sign of a difference.
        EXPECT_EQ(Orbeln::compare_bounded(c.a, c.b, c.limit) == 0, c.equal);
    }
}

TEST(Compare_bounded, default_limit_means_none) {
    // The two agree in their first 63 characters and differ only at index 63, so a default limit
    // of 63 or less would make them equal.
    EXPECT_NE(Orbeln::compare_bounded(text_63.c_str(), text_64.c_str()), 0);
    EXPECT_EQ(Orbeln::compare_bounded(text_100.c_str(), text_100.c_str()), 0);
}

TEST(Compare_bounded, reads_no_further_than_limit_or_difference) {
    /* Unterminated texts, as a token in a configuration is. */
    auto const a = exact_block("name", 4);
    auto const b = exact_block("name", 4);
    EXPECT_EQ(Orbeln::compare_bounded(a.get(), b.get(), 4), 0);

    // The texts differ at index 1, the last byte of the block. Going on to index 2 would read
    // outside it.
    auto const shorter = exact_block("nx", 2);
    EXPECT_NE(Orbeln::compare_bounded("name", shorter.get()), 0);
}

TEST(String, construction_from_text_cuts_to_63_characters) {
    struct Case {
        char const *name;
        char const *text;
        std::size_t size;
        std::string expected;
    };
    // The size is the number of characters kept plus one: 6 + 1 for "libusb", and 63 + 1 for the
    // texts of 63, 64 and 100 characters. Null gives the same string as an empty text, with size
    // 1.
    Case const cases[]{
        {"libusb", "libusb", 7, "libusb"},
        {"30 characters", text_30.c_str(), 31, text_30},
        {"62 characters", text_62.c_str(), 63, text_62},
        {"63 characters", text_63.c_str(), 64, text_63},
        {"64 characters", text_64.c_str(), 64, text_63},
        {"100 characters", text_100.c_str(), 64, text_63},
        {"empty", "", 1, ""},
        {"null", nullptr, 1, ""},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.name);
        Filename s(c.text);
        EXPECT_EQ(String_fields::size(s), c.size);
        EXPECT_TRUE(s.well_formed());
        EXPECT_EQ(std::string(s.text()), c.expected);
    }
}

// A string is well formed if its size lies from 1 to 64 and the byte at size - 1 is NUL. Size 7
// meets that at index 6, while size 8 ends on the 'q' at index 7. Otherwise `text` gives an empty
// text, so a size from damaged memory does not lead to a read outside the buffer.
TEST(String, stored_data_that_breaks_the_rule_reads_as_empty) {
    struct Case {
        char const *name;
        std::size_t size;
        bool well_formed;
        char const *text;
    };
    /* The buffer holds "libusb", its NUL, then 'q' up to the end. */
    static Case const cases[]{
        {"nothing stored", 0, false, ""},
        {"size just right", 7, true, "libusb"},
        {"size 1 on a non-NUL byte", 1, false, ""},
        {"size ends inside the text", 3, false, ""},
        {"size ends on a later non-NUL byte", 8, false, ""},
        {"size 64 on a non-NUL last byte", 64, false, ""},
        {"size 65", 65, false, ""},
        {"size far too large", SIZE_MAX, false, ""},
    };
    char bytes[64];
    std::memset(bytes, 'q', sizeof bytes);
    // Seven bytes, to bring the NUL along with the six characters.
    std::memcpy(bytes, "libusb", 7);
    for (Case const &c : cases) {
        SCOPED_TRACE(c.name);
        Filename const s = String_fields::stored<64>(bytes, sizeof bytes, c.size);
        EXPECT_EQ(s.well_formed(), c.well_formed);
        EXPECT_STREQ(s.text(), c.text);
    }
}

TEST(String, a_full_buffer_with_its_last_byte_nul_is_well_formed) {
    char bytes[64];
    std::memset(bytes, 'q', sizeof bytes);
    // With no NUL before index 63, this is the longest text that the buffer can hold.
    bytes[63] = 0;
    Filename const s = String_fields::stored<64>(bytes, sizeof bytes, 64);
    EXPECT_TRUE(s.well_formed());
    EXPECT_EQ(std::string(s.text()), std::string(63, 'q'));
}

TEST(String, copies_keep_both_fields) {
    Filename const original("libusb");
    Filename copy("other");
    copy = original;
    EXPECT_STREQ(copy.text(), "libusb");

    char bytes[64] = "libusb";
    // Size 3 ends on the 'b' at index 2, so this string is broken. Copying must neither repair it
    // nor refuse it.
    Filename const broken = String_fields::stored<64>(bytes, sizeof bytes, 3);
    Filename const broken_copy(broken);
    EXPECT_FALSE(broken_copy.well_formed());
    EXPECT_STREQ(broken_copy.text(), "");
}

TEST(String, construction_by_printing) {
    struct Case {
        char const *name;
        char const *start;
        std::size_t num;
        std::size_t size;
        std::string expected;
    };
    // Printing ends at the count, at a NUL or at 63 characters, whichever comes first. For
    // "ab\0cd" with count 5 that is the NUL: two characters are kept and the size is 3.
    Case const cases[]{
        {"empty text", "", 0, 1, ""},
        {"count 0", "abc", 0, 1, ""},
        {"whole text", "abc", 3, 4, "abc"},
        {"count shorter than the text", "abcdef", 3, 4, "abc"},
        {"stops at a NUL", "ab\0cd", 5, 3, "ab"},
        {"70 characters keep 63", text_70.c_str(), 70, 64, text_63},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.name);
        Filename const s(Orbeln::Const_byte_range_ptr{c.start, c.num});
        EXPECT_TRUE(s.well_formed());
        EXPECT_EQ(std::string(s.text()), c.expected);
        EXPECT_EQ(String_fields::size(s), c.size);
    }
}

TEST(String, printing_reads_an_unterminated_text_no_further_than_its_count) {
    // No NUL follows the four characters, so the count alone has to stop the reading.
    auto const token = exact_block("usb0", 4);
    Filename const s(Orbeln::Const_byte_range_ptr{token.get(), 4});
    EXPECT_STREQ(s.text(), "usb0");
}

/* A string under construction with its buffer filled with markers. */
struct Local_output_test : testing::Test {
    // The temporary text lives until the end of this initializer, and `stored` has copied its
    // bytes by then. The member has to stay ahead of `out`, which is constructed from it.
    Filename target{String_fields::stored<64>(std::string(64, MARKER).c_str(), 64, 0)};
    Filename::Local_output out{target};

    // Goes to the raw bytes because `text` would give an empty text for a string that is not well
    // formed yet.
    char const *buffer() { return String_fields::buffer(target); }

    /* Bytes from `from` on still hold the marker. */
    bool untouched_from(std::size_t from) {
        for (std::size_t i = from; i < 64; i++)
            if (buffer()[i] != MARKER)
                return false;
        return true;
    }
};

TEST_F(Local_output_test, out_char_stores_up_to_63_characters) {
    for (int i = 0; i < 63; i++)
        out.out_char('c');
    EXPECT_EQ(out.count(), 63u);
    // The 64th character is dropped without an error and without being counted. Index 63 stays
    // free for the NUL, which the output itself has not written at this point.
    out.out_char('z');
    EXPECT_EQ(out.count(), 63u);
    EXPECT_EQ(std::memchr(buffer(), 'z', 64), nullptr);
    EXPECT_TRUE(untouched_from(63));
}

TEST_F(Local_output_test, out_string_with_count_0_writes_nothing) {
    out.out_string("abc", 0);
    EXPECT_EQ(out.count(), 0u);
    EXPECT_TRUE(untouched_from(0));
}

TEST_F(Local_output_test, out_string_stops_at_a_nul) {
    out.out_string("ab\0cd", 5);
    EXPECT_EQ(out.count(), 2u);
    EXPECT_EQ(std::memcmp(buffer(), "ab", 2), 0);
    // The marker at index 2 shows that the NUL ended the text but was not stored.
    EXPECT_TRUE(untouched_from(2));
}

TEST_F(Local_output_test, out_string_tests_for_room_before_reading_a_character) {
    // Leaves room for a single character, at index 62. Once 'x' has taken it, the remaining count
    // of 4 must not cause another read.
    for (int i = 0; i < 62; i++)
        out.out_char('c');
    /* Only the first byte is readable: a read of the second faults. */
    Guard_page guard;
    out.out_string(guard.place("x"), 5);
    EXPECT_EQ(out.count(), 63u);
    EXPECT_EQ(buffer()[62], 'x');
    EXPECT_TRUE(untouched_from(63));
}

TEST_F(Local_output_test, characters_and_texts_append) {
    out.out_char('a');
    out.out_string("bcd", 2);
    out.out_char('e');
    EXPECT_EQ(out.count(), 4u);
    EXPECT_EQ(std::memcmp(buffer(), "abce", 4), 0);
    EXPECT_TRUE(untouched_from(4));
}

} // namespace
