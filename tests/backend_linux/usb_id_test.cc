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
    // No accepted row yields this value, so an output that still equals it shows that a refusal
    // left the caller's variable alone.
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

TEST(Usb_device_filter, bus_device_in_decimal_and_vid_pid_in_hex_never_overlap) {
    struct Case {
        char const *text;
        bool ok;
        std::variant<Usb_id, Usb_location> wanted;
        char const *shown;
    };
    Case const cases[]{
        {"001:002", true, Usb_location{1, 2}, "at 001:002"},
        {"1:2", true, Usb_location{1, 2}, "at 001:002"},
        {"255:127", true, Usb_location{255, 127}, "at 255:127"},
        {"1234:5678", true, Usb_id{0x1234, 0x5678}, "1234:5678"},
        {"0001:0002", true, Usb_id{1, 2}, "0001:0002"},
        {"1d6b:2", true, Usb_id{0x1d6b, 2}, "1d6b:0002"},
        {"1:", false, {}, ""},
        {"1:2:3", false, {}, ""},
        {"x:2", false, {}, ""},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.text);
        Usb_device_filter f{Usb_location{9, 9}};
        EXPECT_EQ(parse_usb_device_filter(c.text, f), c.ok);
        if (!c.ok) {
            EXPECT_EQ(f.wanted, (std::variant<Usb_id, Usb_location>(Usb_location{9, 9})));
            continue;
        }
        EXPECT_EQ(f.wanted, c.wanted);
        EXPECT_EQ(f.text(), c.shown);
    }
    Usb_device_filter const at{Usb_location{1, 2}};
    EXPECT_TRUE(at.matches({1, 2, 0x1234, 0x5678, "", ""}));
    EXPECT_FALSE(at.matches({1, 4, 0x1234, 0x5678, "", ""}));
    Usb_device_filter const id{Usb_id{0x1234, 0x5678}};
    EXPECT_TRUE(id.matches({3, 7, 0x1234, 0x5678, "", ""}));
    EXPECT_FALSE(id.matches({1, 2, 0x4321, 0x5678, "", ""}));
}

} // namespace
