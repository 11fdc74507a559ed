#include <usb_id.h>

#include <util/text.h>

namespace {

/* Reads up to four digits from `text`, stopping at the first non-digit. */
bool parse_part(char const *&text, std::uint16_t &out) {
    unsigned value = 0;
    int digits = 0;
    for (int d; (d = Orbeln::hex_digit_value(*text)) >= 0; ++text) {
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
