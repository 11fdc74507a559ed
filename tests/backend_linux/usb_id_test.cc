#include <gtest/gtest.h>

#include <usb_id.h>

namespace {

TEST(Usb_id, parses_vid_pid_and_refuses_everything_else) {
    struct Case {
        char const *text;
        bool ok;
        Usb_id id;
    };
    static Case const cases[]{
        {"1234:5678", true, {0x1234, 0x5678}},
        {"abcd:EF01", true, {0xabcd, 0xef01}},
        {"1:2", true, {0x0001, 0x0002}},
        {"0000:ffff", true, {0x0000, 0xffff}},
        {"", false, {}},
        {":", false, {}},
        {"1234", false, {}},
        {"1234:", false, {}},
        {":5678", false, {}},
        {"12345:5678", false, {}},
        {"1234:56789", false, {}},
        {"12g4:5678", false, {}},
        {"1234:5678 ", false, {}},
        {" 1234:5678", false, {}},
        {"1234-5678", false, {}},
        {"1234:5678:9", false, {}},
        {"0x12:0x34", false, {}},
    };
    Usb_id const sentinel{0xdead, 0xbeef};
    for (Case const &c : cases) {
        SCOPED_TRACE(c.text);
        Usb_id out = sentinel;
        EXPECT_EQ(parse_usb_id(c.text, out), c.ok);
        EXPECT_EQ(out, c.ok ? c.id : sentinel);
    }
    Usb_id out = sentinel;
    EXPECT_FALSE(parse_usb_id(nullptr, out));
    EXPECT_EQ(out, sentinel);
}

} // namespace
