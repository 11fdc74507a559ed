#include "commands/text_format.h"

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

std::string hex_text(std::vector<unsigned char> const &bytes) {
    static char const digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

std::string cut_for_message(std::string_view word) {
    if (word.size() <= SHOWN_BYTES)
        return std::string(word);
    std::size_t end = SHOWN_BYTES;
    /* A continuation byte (10xxxxxx) belongs to the character begun before it. */
    while (end > 0 && (static_cast<unsigned char>(word[end]) & 0xc0) == 0x80)
        --end;
    return std::string(word.substr(0, end)) + "...";
}
