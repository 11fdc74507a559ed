#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <usb_device_input.h>

namespace {

using Bytes = std::vector<unsigned char>;

char const *const OK = nullptr;

/* What the device sent, in a buffer of a string request's size: the rest of it is 0xee. */
struct Received {
    explicit Received(Bytes const &sent) : buffer(255, 0xee) {
        std::copy(sent.begin(), sent.end(), buffer.begin());
    }
    Bytes buffer;
};

bool same(char const *a, char const *b) {
    return a == b || (a && b && std::strcmp(a, b) == 0);
}

TEST(Usb_device_input, string_descriptors_are_read_within_their_bytes) {
    struct Case {
        char const *name;
        Bytes sent;
        int received; /* what the transfer reported */
        char const *error;
        std::string text;
    };
    char const *const BELOW = "malformed descriptor: a string descriptor whose bLength is below "
                              "its header";
    Case const cases[]{
        {"UTF-16 to UTF-8",
         {12, 3, 'F', 0, 0xe4, 0, 'k', 0, 'e', 0, 0xac, 0x20},
         12,
         OK,
         "F\xc3\xa4ke\xe2\x82\xac"},
        {"a surrogate pair", {6, 3, 0x3d, 0xd8, 0x00, 0xde}, 6, OK, "\xf0\x9f\x98\x80"},
        {"an unpaired surrogate", {4, 3, 0x3d, 0xd8}, 4, OK, "\xef\xbf\xbd"},
        {"an odd bLength leaves its last byte out", {5, 3, 'A', 0, 'B'}, 5, OK, "A"},
        {"the header alone is the empty string", {2, 3}, 2, OK, ""},
        {"bLength 0", {0, 3, 'A', 0}, 4, BELOW, ""},
        {"bLength 1", {1, 3}, 2, BELOW, ""},
        {"one byte received",
         {4, 3, 'A', 0},
         1,
         "malformed descriptor: a string descriptor shorter than its header",
         ""},
        {"another descriptor type",
         {18, 1, 0, 2},
         18,
         "malformed descriptor: not a string descriptor",
         ""},
        {"bLength past what was received",
         {12, 3, 'A', 0},
         4,
         "malformed descriptor: a string descriptor whose bLength is past the bytes received",
         ""},
        {"more received than the buffer holds",
         {4, 3, 'A', 0},
         300,
         "malformed descriptor: more bytes received than the buffer holds",
         ""},
        {"a negative count",
         {4, 3, 'A', 0},
         -1,
         "malformed descriptor: more bytes received than the buffer holds",
         ""},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.name);
        Received const r(c.sent);
        std::string text = "untouched";
        Usb_result const result = string_text(r.buffer, c.received, text);
        EXPECT_TRUE(same(result.error, c.error)) << (result.error ? result.error : "ok");
        EXPECT_EQ(text, c.error ? "untouched" : c.text);
    }
}

TEST(Usb_device_input, the_first_language_needs_one_entry_only) {
    struct Case {
        char const *name;
        Bytes sent;
        int received;
        char const *error;
        std::uint16_t langid;
    };
    char const *const NONE = "malformed descriptor: a language table without a language";
    Case const cases[]{
        {"one language", {4, 3, 0x09, 0x04}, 4, OK, 0x0409},
        {"two languages, the first asked for", {6, 3, 0x07, 0x04}, 4, OK, 0x0407},
        {"no language", {2, 3}, 2, NONE, 0},
        {"bLength 2 with bytes after it", {2, 3, 0x09, 0x04}, 4, NONE, 0},
        {"a table cut after its header", {4, 3}, 2, NONE, 0},
        {"bLength 0",
         {0, 3, 0x09, 0x04},
         4,
         "malformed descriptor: a string descriptor whose bLength is below its header",
         0},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.name);
        Received const r(c.sent);
        std::uint16_t langid = 0;
        Usb_result const result = first_language({r.buffer.data(), 4}, c.received, langid);
        EXPECT_TRUE(same(result.error, c.error)) << (result.error ? result.error : "ok");
        EXPECT_EQ(langid, c.langid);
    }
}

TEST(Usb_device_input, a_language_table_gives_the_whole_entries_it_counts) {
    struct Case {
        char const *name;
        Bytes sent;
        int received;
        char const *error;
        std::vector<std::uint16_t> langids;
    };
    Case const cases[]{
        {"two languages", {6, 3, 0x09, 0x04, 0x07, 0x04}, 6, OK, {0x0409, 0x0407}},
        {"none", {2, 3}, 2, OK, {}},
        {"an odd last byte left out", {5, 3, 0x09, 0x04, 0x07}, 5, OK, {0x0409}},
        {"bLength past what was received",
         {6, 3, 0x09, 0x04},
         4,
         "malformed descriptor: a string descriptor whose bLength is past the bytes received",
         {}},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.name);
        Received const r(c.sent);
        std::vector<std::uint16_t> langids;
        Usb_result const result = languages_of(r.buffer, c.received, langids);
        EXPECT_TRUE(same(result.error, c.error)) << (result.error ? result.error : "ok");
        EXPECT_EQ(langids, c.langids);
    }
}

TEST(Usb_device_input, a_reported_length_is_held_to_its_buffer) {
    struct Case {
        int reported;
        std::size_t capacity;
        std::size_t bytes;
    };
    Case const cases[]{{8, 8, 8}, {3, 8, 3}, {0, 8, 0}, {4096, 8, 8}, {-1, 8, 0}, {5, 0, 0}};
    for (Case const &c : cases) {
        SCOPED_TRACE(c.reported);
        EXPECT_EQ(received_bytes(c.reported, c.capacity), c.bytes);
    }
}

/* One configuration with one interface of two settings, as the library hands it over. */
struct Tree {
    unsigned char extra[3] = {3, 0x24, 1};
    libusb_endpoint_descriptor endpoints[2]{};
    libusb_interface_descriptor settings[2]{};
    libusb_interface interface {};
    libusb_config_descriptor config{};

    Tree() {
        endpoints[0].bEndpointAddress = 0x81;
        endpoints[0].bmAttributes = 3;
        endpoints[0].wMaxPacketSize = 8;
        endpoints[0].extra = extra;
        endpoints[0].extra_length = 3;
        endpoints[1].bEndpointAddress = 0x02;
        endpoints[1].bmAttributes = 2;
        settings[0].bNumEndpoints = 1;
        settings[0].endpoint = &endpoints[0];
        settings[1].bAlternateSetting = 1;
        settings[1].bNumEndpoints = 1;
        settings[1].endpoint = &endpoints[1];
        interface.altsetting = settings;
        interface.num_altsetting = 2;
        config.bConfigurationValue = 1;
        config.bNumInterfaces = 1;
        config.interface = &interface;
    }
};

TEST(Usb_device_input, a_configuration_holds_what_it_counts_or_is_refused) {
    struct Case {
        char const *name;
        void (*spoil)(Tree &);
        char const *error;
    };
    Case const cases[]{
        {"whole", [](Tree &) {}, OK},
        {"endpoints counted but not held", [](Tree &t) { t.settings[1].endpoint = nullptr; },
         "malformed descriptor: an interface counts endpoints it does not hold"},
        {"interfaces counted but not held", [](Tree &t) { t.config.interface = nullptr; },
         "malformed descriptor: a configuration counts interfaces it does not hold"},
        {"settings counted but not held", [](Tree &t) { t.interface.altsetting = nullptr; },
         "malformed descriptor: an interface counts alternate settings it does not hold"},
        {"a negative count of settings", [](Tree &t) { t.interface.num_altsetting = -1; },
         "malformed descriptor: an interface counts alternate settings it does not hold"},
        {"class-specific bytes counted but not held",
         [](Tree &t) { t.endpoints[0].extra = nullptr; },
         "malformed descriptor: class-specific descriptors of a length without their bytes"},
        {"a negative class-specific length", [](Tree &t) { t.settings[0].extra_length = -2; },
         "malformed descriptor: class-specific descriptors of a length without their bytes"},
        {"none counted, none held",
         [](Tree &t) {
             t.config.bNumInterfaces = 0;
             t.config.interface = nullptr;
         },
         OK},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree;
        c.spoil(tree);
        Usb_config_descriptor out;
        out.value = 99;
        Usb_result const result = checked_config(tree.config, out);
        EXPECT_TRUE(same(result.error, c.error)) << (result.error ? result.error : "ok");
        /* A refused configuration leaves the out-argument alone. */
        EXPECT_EQ(out.value, c.error ? 99 : 1);
    }

    Tree tree;
    Usb_config_descriptor config;
    ASSERT_TRUE(checked_config(tree.config, config).ok());
    ASSERT_EQ(config.interfaces.size(), 1u);
    ASSERT_EQ(config.interfaces[0].size(), 2u);
    EXPECT_EQ(config.interfaces[0][0].endpoints[0].extra, Bytes({3, 0x24, 1}));

    /* A claimed interface's endpoints are those of its active setting. */
    std::vector<Usb_endpoint_use> const first = endpoint_uses(config, {{0, false}}, {});
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].endpoint.address, 0x81);
    std::vector<Usb_endpoint_use> const second = endpoint_uses(config, {{0, false}}, {{0, 1}});
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].endpoint.address, 0x02);
    EXPECT_EQ(second[0].alternate, 1u);
    EXPECT_TRUE(endpoint_uses(config, {}, {}).empty());
}

} // namespace
