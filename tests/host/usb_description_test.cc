#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "commands/usb_description.h"

namespace {

/* A device whose product string the test chooses. */
std::string described_with_product(std::string const &product) {
    Usb_description d;
    d.device = {1, 2, 0x1234, 0x5678, "", ""};
    d.product_index = 2;
    return description_text(d, [&](std::uint8_t) { return product; });
}

TEST(Usb_description, a_device_string_is_shown_with_its_control_bytes_escaped) {
    /* The device chooses its strings: a line end or a terminal's escape sequence in one stays
     * on its line as the escapes a quoted word reads. */
    std::string const text = described_with_product("Pad\n\x1b[2J\\ \xc3\xa9t\xc3\xa9\x7f");
    EXPECT_EQ(text.substr(0, text.find('\n')),
              "Bus 001 Device 002: ID 1234:5678 Pad\\n\\x1b[2J\\\\ \xc3\xa9t\xc3\xa9\\x7f");
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    std::string const plain = described_with_product("Pad");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'),
              std::count(plain.begin(), plain.end(), '\n'));
}

} // namespace
