/*
 * Converts between values and their text form in commands: one function escapes text into a quoted
 * word, the other reads an unsigned 64-bit number strictly.
 */
#include "text_format.h"

#include <charconv>

#include "usage_error.h"

std::string quoted(std::string_view text) {
    static char const hex[] = "0123456789abcdef";
    std::string s = "\"";
    // The unsigned type keeps bytes from 0x80 up positive, so the shift yields a valid index: 0xe9
    // gives 14 and 9, written \xe9.
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            s += "\\\"";
            break;
        case '\\':
            s += "\\\\";
            break;
        case '\n':
            s += "\\n";
            break;
        case '\t':
            s += "\\t";
            break;
        case '\r':
            s += "\\r";
            break;
        default:
            if (c < 0x20 || c >= 0x7f) {
                s += "\\x";
                s += hex[c >> 4];
                s += hex[c & 15];
            } else {
                s += static_cast<char>(c);
            }
        }
    }
    return s + "\"";
}

std::uint64_t parse_number(std::string const &word, char const *what) {
    std::string_view text = word;
    int base = 10;
    // A bare "0x" stays decimal and is refused below, because parsing stops at the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint64_t value = 0;
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // Refuses overflow and trailing characters: "12a" stops at the a.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        throw Usage_error(std::string(what) + " must be a whole number, not '" + word + "'");
    return value;
}
