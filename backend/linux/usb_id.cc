#include <usb_id.h>

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* Reads up to four digits from `text`, stopping at the first non-digit. */
bool parse_part(char const *&text, std::uint16_t &out) {
    unsigned value = 0;
    int digits = 0;
    for (int d; (d = hex_digit(*text)) >= 0; ++text) {
        if (++digits > 4)
            return false;
        value = value * 16 + static_cast<unsigned>(d);
    }
    out = static_cast<std::uint16_t>(value);
    return digits > 0;
}

} // namespace

bool parse_usb_id(char const *text, Usb_id &out) {
    if (!text)
        return false;
    Usb_id id{};
    if (!parse_part(text, id.vendor) || *text++ != ':')
        return false;
    if (!parse_part(text, id.product) || *text != '\0')
        return false;
    out = id;
    return true;
}
