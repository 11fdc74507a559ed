#include "commands/text_format.h"

#include <charconv>

#include "commands/usage_error.h"

std::string quoted(std::string_view text) {
    static char const hex[] = "0123456789abcdef";
    std::string s = "\"";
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
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint64_t value = 0;
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        throw Usage_error(std::string(what) + " must be a whole number, not '" + word + "'");
    return value;
}

std::uint64_t parse_number(std::string const &word, char const *what, std::uint64_t max) {
    std::uint64_t const n = parse_number(word, what);
    if (n > max)
        throw Usage_error(std::string(what) + " is at most " + std::to_string(max));
    return n;
}

std::string hex_text(std::vector<unsigned char> const &bytes) {
    static char const digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

bool numbered_word(std::string const &word, char prefix, std::uint64_t &number) {
    /* At most 19 digits: every such number fits 64 bits. */
    bool const well_formed = word.size() >= 2 && word.size() <= 20 && word[0] == prefix &&
                             word[1] != '0' &&
                             word.find_first_not_of("0123456789", 1) == std::string::npos;
    if (well_formed)
        number = parse_number(word.substr(1), "a number");
    return well_formed;
}
