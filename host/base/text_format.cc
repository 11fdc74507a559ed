#include "base/text_format.h"

namespace {

/*
 * Adds `text` to `s` with the escapes of the command syntax; `in_quotes`, for
 * a quoted word, escapes its quote and every byte past ASCII too.
 */
void add_escaped(std::string &s, std::string_view text, bool in_quotes) {
    static char const hex[] = "0123456789abcdef";
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            s += in_quotes ? "\\\"" : "\"";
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
            if (c < 0x20 || c == 0x7f || (in_quotes && c > 0x7f)) {
                s += "\\x";
                s += hex[c >> 4];
                s += hex[c & 15];
            } else {
                s += static_cast<char>(c);
            }
        }
    }
}

} // namespace

std::string quoted(std::string_view text) {
    std::string s = "\"";
    add_escaped(s, text, true);
    return s + "\"";
}

std::string shown_text(std::string_view text) {
    std::string s;
    add_escaped(s, text, false);
    return s;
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

namespace {

/* How much of `word` a message shows: all of it, or the bytes before the cut. */
std::size_t shown_size(std::string_view word) {
    if (word.size() <= SHOWN_BYTES)
        return word.size();
    std::size_t end = SHOWN_BYTES;
    /* A continuation byte (10xxxxxx) belongs to the character begun before it. */
    while (end > 0 && (static_cast<unsigned char>(word[end]) & 0xc0) == 0x80)
        --end;
    return end;
}

} // namespace

std::string cut_word(std::string_view word) {
    std::size_t const end = shown_size(word);
    return std::string(word.substr(0, end)) + (end < word.size() ? "..." : "");
}

std::string cut_for_message(std::string_view word) {
    std::size_t const end = shown_size(word);
    return shown_text(word.substr(0, end)) + (end < word.size() ? "..." : "");
}
