#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <hosted/entrypoint.h>

#include "base/usage_error.h"
#include "commands/command.h"
#include "commands/usb_commands.h"

namespace {

/*
 * Runs `w` as a script line runs it, through the command table, printing to `out`; false unless
 * it is a USB command.
 */
bool execute(Usb_commands &commands, std::ostream &out, Words const &w) {
    auto const *const run = std::get_if<Command::Usb_handler>(&command_for(w, Place::SCRIPT).run);
    if (run)
        (*run)(commands, w, out);
    return run != nullptr;
}

/*
 * A backend with a device that records what it is asked: every submission
 * and cancellation, in order. It refuses the next submission with
 * `refuse_next` once, and completes the transfers queued in `to_complete` at
 * the next event handling.
 */
class Recording_backend : public Backend_control, public Usb_device_access {
public:
    std::vector<std::pair<Usb_transfer, std::uint64_t>> submitted;
    std::vector<std::uint64_t> cancelled;
    std::vector<Usb_completion> to_complete;
    // Null accepts the submission; otherwise this is the error name that the next submission is
    // refused with.
    char const *refuse_next = nullptr;
    unsigned handled = 0;

    /* Backend_control */
    char const *name() const override { return "recording"; }
    void configure(Backend_settings const &) override {}
    bool raise_io_event() override { return false; }
    bool makes_up_events() const override { return false; }
    // Each tag goes into _ended as its completion is queued, which is what cancel() later answers
    // from. Completions are added behind those not fetched yet, so their order is kept over
    // several calls. Clearing to_complete also makes the fixture's readiness check false again.
    void handle_events() override {
        ++handled;
        for (Usb_completion const &c : to_complete)
            _ended.insert(c.tag);
        _completed.insert(_completed.end(), to_complete.begin(), to_complete.end());
        to_complete.clear();
    }
    std::chrono::steady_clock::time_point last_raise() const override { return {}; }
    std::size_t raises() const override { return 0; }
    Usb_device_access *usb() override { return this; }
    void shutdown() override {}

    /* Usb_device_access */
    std::vector<Usb_device_info> devices() override { return device_list; }
    Usb_result claim(unsigned interface) override {
        return {interface == 0 ? nullptr : "LIBUSB_ERROR_NOT_FOUND"};
    }
    Usb_result release(unsigned) override { return {"LIBUSB_ERROR_NOT_FOUND"}; }
    Usb_result submit(Usb_transfer const &t, std::uint64_t tag) override {
        if (char const *error = std::exchange(refuse_next, nullptr))
            return {error};
        submitted.emplace_back(t, tag);
        return {};
    }
    Usb_result cancel(std::uint64_t tag) override {
        cancelled.push_back(tag);
        return {_ended.count(tag) ? "LIBUSB_ERROR_NOT_FOUND" : nullptr};
    }
    std::vector<Usb_completion> take_completions() override {
        return std::exchange(_completed, {});
    }
    std::vector<Usb_hotplug> take_hotplug() override { return {}; }
    Usb_result describe(Usb_description &d) override {
        d = description;
        return {};
    }
    Usb_result string(std::uint8_t index, std::uint16_t langid, std::string &text) override {
        string_requests.emplace_back(index, langid);
        auto const it = strings.find(index);
        if (it == strings.end())
            return {"LIBUSB_ERROR_TIMEOUT"};
        text = it->second;
        return {};
    }
    Usb_result languages(std::vector<std::uint16_t> &langids) override {
        langids = {0x0409, 0x0407};
        return {};
    }
    bool kernel_string(std::uint8_t index, std::string &text) override {
        auto const it = kernel_strings.find(index);
        if (it != kernel_strings.end())
            text = it->second;
        return it != kernel_strings.end();
    }
    Usb_result device_status(std::uint16_t &s) override {
        if (status)
            s = *status;
        return {status ? nullptr : "LIBUSB_ERROR_PIPE"};
    }
    Usb_result endpoints(std::vector<Usb_endpoint_use> &uses) override {
        if (!endpoint_list)
            return {"LIBUSB_ERROR_NO_DEVICE"}; /* nothing to check against */
        uses = *endpoint_list;
        return {};
    }
    Usb_result set_configuration(int value) override {
        requests.push_back("config " + std::to_string(value));
        return {value == 1 ? nullptr : "LIBUSB_ERROR_NOT_FOUND"};
    }
    Usb_result set_altsetting(unsigned interface, unsigned alternate) override {
        requests.push_back("altsetting " + std::to_string(interface) + ' ' +
                           std::to_string(alternate));
        return {};
    }
    Usb_result clear_halt(std::uint8_t endpoint) override {
        requests.push_back("clear-halt " + std::to_string(endpoint));
        return {};
    }
    Usb_result reset() override {
        requests.push_back("reset");
        return {"LIBUSB_ERROR_NOT_FOUND"};
    }

    std::vector<Usb_device_info> device_list{{1, 2, 0x1234, 0xab01, "Tiny Keyboard", ""},
                                             {3, 14, 0x1d6b, 0x0002, "", ""}};
    Usb_description description;
    std::map<std::uint8_t, std::string> strings;
    std::map<std::uint8_t, std::string> kernel_strings;
    std::optional<std::uint16_t> status;
    std::vector<std::pair<std::uint8_t, std::uint16_t>> string_requests;
    // Unset and empty differ: unset makes endpoints() fail, which lets every transfer through,
    // while an empty list says that no endpoint is available, and transfers are then refused.
    std::optional<std::vector<Usb_endpoint_use>> endpoint_list;
    std::vector<std::string> requests;

private:
    std::vector<Usb_completion> _completed;
    // Tags whose completions have been handed over. Nothing is removed from it, so a transfer that
    // has ended stays ended for cancel().
    std::set<std::uint64_t> _ended;
};

/* The simulated backend's answer: no device to give. */
class Deviceless_backend : public Recording_backend {
public:
    // The rest is inherited, so events are still handled and counted without a device.
    Usb_device_access *usb() override { return nullptr; }
};

class Usb_commands_unit : public testing::Test {
protected:
    /* Runs `w` and returns what it printed. */
    std::string run(Words const &w) {
        _out.str("");
        EXPECT_TRUE(execute(_commands, _out, w));
        return _out.str();
    }

    Recording_backend _backend;
    Hosted::Entrypoint _ep;
    std::ostringstream _out;
    Usb_commands _commands{_backend, _ep, [this] { return !_backend.to_complete.empty(); }};
};

TEST_F(Usb_commands_unit, each_transfer_command_submits_the_transfer_its_words_describe) {
    using T = Usb_transfer::Type;
    struct Case {
        Words words;
        Usb_transfer transfer;
    };
    std::optional<unsigned> const none;
    // The fields are type, endpoint, request type, request, value, index, length, data and
    // timeout. The bare usb-control takes its defaults, an IN request for 18 bytes. Numbers may be
    // decimal or hex, so 65535 gives 0xffff and timeout=0x10 gives 16. An IN transfer has a length
    // and no data, an OUT transfer has data and length 0. timeout=0 is kept as 0, which is not the
    // same as no timeout given.
    Case const cases[]{
        {{"usb-control"}, {T::CONTROL, 0, 0x80, 6, 0x0100, 0, 18, {}, none}},
        {{"usb-control", "timeout=0x10"}, {T::CONTROL, 0, 0x80, 6, 0x0100, 0, 18, {}, 16}},
        {{"usb-control", "0xc0", "1", "0x1234", "65535", "0xffff"},
         {T::CONTROL, 0, 0xc0, 1, 0x1234, 0xffff, 0xffff, {}, none}},
        {{"usb-control", "0x21", "0x09", "0x200", "0", "hex:A1b2"},
         {T::CONTROL, 0, 0x21, 9, 0x200, 0, 0, {0xa1, 0xb2}, none}},
        {{"usb-control", "0", "9", "1", "0", "-", "timeout=0"},
         {T::CONTROL, 0, 0, 9, 1, 0, 0, {}, 0}},
        {{"usb-interrupt", "0x81", "8"}, {T::INTERRUPT, 0x81, 0, 0, 0, 0, 8, {}, none}},
        {{"usb-interrupt", "2", "hex:00ff", "timeout=250"},
         {T::INTERRUPT, 2, 0, 0, 0, 0, 0, {0x00, 0xff}, 250}},
        {{"usb-bulk", "0x8f", "0"}, {T::BULK, 0x8f, 0, 0, 0, 0, 0, {}, none}},
        {{"usb-bulk", "15", "-"}, {T::BULK, 15, 0, 0, 0, 0, 0, {}, none}},
    };
    // Counts along with the commands: the number printed, the size of submitted and the tag passed
    // to the backend must all equal it.
    std::uint64_t tag = 0;
    for (Case const &c : cases) {
        SCOPED_TRACE(c.words[0] + (c.words.size() > 1 ? " " + c.words[1] : ""));
        EXPECT_EQ(run(c.words), "submitted t" + std::to_string(++tag) + "\n");
        // This has to be an ASSERT, because back() on an empty vector is undefined.
        ASSERT_EQ(_backend.submitted.size(), tag);
        auto const &[t, given] = _backend.submitted.back();
        EXPECT_EQ(given, tag);
        EXPECT_EQ(t.type, c.transfer.type);
        EXPECT_EQ(t.endpoint, c.transfer.endpoint);
        EXPECT_EQ(t.request_type, c.transfer.request_type);
        EXPECT_EQ(t.request, c.transfer.request);
        EXPECT_EQ(t.value, c.transfer.value);
        EXPECT_EQ(t.index, c.transfer.index);
        EXPECT_EQ(t.length, c.transfer.length);
        EXPECT_EQ(t.data, c.transfer.data);
        EXPECT_EQ(t.timeout_ms, c.transfer.timeout_ms);
    }
    EXPECT_EQ(_commands.outstanding(), tag);
}

/* A word is a LENGTH or DATA by its form, never by a direction bit: a mistaken one is refused. */
TEST_F(Usb_commands_unit, length_and_data_are_written_apart_and_a_mistaken_one_shows_the_form) {
    std::string const out_form = " is OUT: it sends DATA, written hex: and pairs of hex digits "
                                 "(hex:0102), or - for none, not ";
    struct Case {
        Words words;
        std::string message;
    };
    Case const cases[]{
        {{"usb-bulk", "0x02", "64"}, "EP 0x02" + out_form + "'64'"},
        {{"usb-control", "0x21", "0x0a", "0", "0", "10"}, "REQTYPE 0x21" + out_form + "'10'"},
        {{"usb-interrupt", "2", "cafe"}, "EP 0x02" + out_form + "'cafe'"},
        {{"usb-bulk", "2", "hex:"}, "EP 0x02" + out_form + "'hex:'"},
        {{"usb-bulk", "2", "hex:abc"}, "EP 0x02" + out_form + "'hex:abc'"},
        {{"usb-bulk", "2", "hex:zz"}, "EP 0x02" + out_form + "'hex:zz'"},
        {{"usb-interrupt", "0x81", "hex:00"},
         "EP 0x81 is IN: it reads a LENGTH (decimal or 0x...), not 'hex:00'"},
        {{"usb-control", "0x80", "6", "0x0100", "0", "-"},
         "REQTYPE 0x80 is IN: it reads a LENGTH (decimal or 0x...), not '-'"},
        {{"usb-interrupt", "0x81", "8", "timeout=soon"}, "timeout=MS"},
        {{"usb-interrupt", "0x81", "8", "timeout=86400001"}, "timeout=MS is at most 86400000"},
        {{"usb-control", "timeout"}, "'timeout' is no timeout=MS"},
        {{"usb-interrupt", "0x81", "timeout=5"}, "usage: usb-interrupt EP LENGTH|DATA"},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.words.back());
        try {
            execute(_commands, _out, c.words);
            ADD_FAILURE() << "no usage error";
        } catch (Usage_error const &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    EXPECT_TRUE(_backend.submitted.empty());
    EXPECT_EQ(_out.str(), "");
}

TEST_F(Usb_commands_unit, a_refused_submission_takes_no_number) {
    _backend.refuse_next = "LIBUSB_ERROR_NO_DEVICE";
    // The endpoint is given as 129 and printed as 0x81, so messages use one form however it was
    // typed.
    EXPECT_EQ(run({"usb-interrupt", "129", "8"}),
              "usb-interrupt 0x81: not submitted LIBUSB_ERROR_NO_DEVICE\n");
    // Still t1: the number is used up only when the backend accepts the transfer.
    EXPECT_EQ(run({"usb-interrupt", "0x81", "8"}), "submitted t1\n");
    EXPECT_EQ(_commands.outstanding(), 1u);
}

TEST_F(Usb_commands_unit, completions_print_in_their_order_and_end_what_is_outstanding) {
    run({"usb-control"});
    run({"usb-bulk", "0x82", "4"});
    run({"usb-bulk", "0x02", "hex:01"});
    _backend.to_complete = {{2, Usb_transfer_status::STALL, 0, {}},
                            {1, Usb_transfer_status::COMPLETED, 2, {0x12, 0x01}}};
    _out.str("");
    _commands.handle_events(_out);
    EXPECT_EQ(_out.str(), "t2 complete status=STALL length=0 data=\n"
                          "t1 complete status=COMPLETED length=2 data=1201\n"
                          "handled\n");
    EXPECT_EQ(_commands.outstanding(), 1u);
    /* Each transfer's state answers a cancel; one never submitted is no word. */
    EXPECT_EQ(run({"usb-cancel", "t1"}), "t1 already complete\n");
    EXPECT_EQ(run({"usb-cancel", "t3"}), "cancelling t3\n");
    EXPECT_EQ(run({"usb-cancel", "t3"}), "t3 cancel already asked\n");
    try {
        execute(_commands, _out, {"usb-cancel", "t4"});
        ADD_FAILURE() << "t4 was never submitted";
    } catch (Usage_error const &e) {
        EXPECT_STREQ(e.what(), "no transfer t4 (the last submitted is t3)");
    }
    EXPECT_EQ(_backend.cancelled, (std::vector<std::uint64_t>{3}));
    EXPECT_EQ(_commands.failures(), 1u) << "t2's STALL only";
}

TEST_F(Usb_commands_unit, every_status_has_the_library_name_without_its_prefix) {
    struct Case {
        Usb_transfer_status status;
        char const *name;
    };
    Case const cases[]{
        {Usb_transfer_status::COMPLETED, "COMPLETED"},
        {Usb_transfer_status::ERROR, "ERROR"},
        {Usb_transfer_status::TIMED_OUT, "TIMED_OUT"},
        {Usb_transfer_status::CANCELLED, "CANCELLED"},
        {Usb_transfer_status::STALL, "STALL"},
        {Usb_transfer_status::NO_DEVICE, "NO_DEVICE"},
        {Usb_transfer_status::OVERFLOW, "OVERFLOW"},
    };
    // EXPECT_STREQ compares the characters; comparing the two char pointers would only compare
    // addresses.
    for (Case const &c : cases)
        EXPECT_STREQ(name_of(c.status), c.name);
}

/* The file is read-ready while the backend has something to complete, as the flag is. */
TEST_F(Usb_commands_unit, a_drain_handles_events_while_the_file_is_ready_until_none_is_left) {
    run({"usb-interrupt", "0x81", "1"});
    run({"usb-interrupt", "0x81", "1"});
    // With nothing queued the file is not ready, and a limit of 0 ends the drain without handling
    // events, as the count below shows.
    EXPECT_EQ(run({"usb-drain", "0"}), "timeout, 2 outstanding: t1 t2\n");
    EXPECT_EQ(_backend.handled, 0u);

    _backend.to_complete = {{1, Usb_transfer_status::COMPLETED, 1, {0xaa}}};
    // 0x20 is a limit of 32 ms. The drain handles events once, which ends t1 and empties the
    // queue; the file is then no longer ready and t2 is still open, so the limit runs out.
    EXPECT_EQ(run({"usb-drain", "0x20"}),
              "t1 complete status=COMPLETED length=1 data=aa\ntimeout, 1 outstanding: t2\n");
    EXPECT_EQ(_backend.handled, 1u);

    _backend.to_complete = {{2, Usb_transfer_status::CANCELLED, 0, {}}};
    // Ends by itself once t2 has completed, since nothing is outstanding any more.
    EXPECT_EQ(run({"usb-drain"}), "t2 complete status=CANCELLED length=0 data=\ndrained\n");
    // With nothing outstanding from the start, a drain succeeds at once and prints no completions.
    EXPECT_EQ(run({"usb-drain"}), "drained\n");
    EXPECT_EQ(_commands.outstanding(), 0u);
}

TEST_F(Usb_commands_unit, devices_print_as_lsusb_prints_them) {
    // Bus and device are padded to three decimal digits and the ids to four hex digits. The second
    // device has an empty name, and its line ends after the id without a trailing space.
    EXPECT_EQ(run({"usb-devices"}), "Bus 001 Device 002: ID 1234:ab01 Tiny Keyboard\n"
                                    "Bus 003 Device 014: ID 1d6b:0002\n");
    EXPECT_EQ(run({"usb-claim", "0"}), "claimed 0\n");
    // The interface is typed as 0x1 and printed in decimal.
    EXPECT_EQ(run({"usb-claim", "0x1"}), "usb-claim 1: LIBUSB_ERROR_NOT_FOUND\n");
    EXPECT_EQ(run({"usb-release", "0"}), "usb-release 0: LIBUSB_ERROR_NOT_FOUND\n");
}

TEST_F(Usb_commands_unit, a_device_name_is_shown_with_its_control_bytes_escaped) {
    /* The device chooses its name: a line end or an escape sequence in it stays on its line. */
    _backend.device_list = {{1, 2, 0x1234, 0xab01, "Pad\n\x1b[2J", ""}};
    EXPECT_EQ(run({"usb-devices"}), "Bus 001 Device 002: ID 1234:ab01 Pad\\n\\x1b[2J\n");
}

/* What a script can rely on: which results count as failures of the run. */
TEST_F(Usb_commands_unit, a_command_the_device_or_library_refuses_counts_as_a_failure) {
    using S = Usb_transfer_status;
    struct Case {
        char const *name;
        std::function<void()> act;
        std::uint64_t failures; /* the count after the case */
    };
    auto complete = [this](std::uint64_t tag, S status) {
        _backend.to_complete = {{tag, status, 0, {}}};
        _commands.handle_events(_out);
    };
    Case const cases[]{
        {"a claim that succeeds",
         [&] {
             run({"usb-claim", "0"});
         },
         0},
        {"a claim refused",
         [&] {
             run({"usb-claim", "1"});
         },
         1},
        {"a release refused",
         [&] {
             run({"usb-release", "0"});
         },
         2},
        {"a submission refused",
         [&] {
             _backend.refuse_next = "LIBUSB_ERROR_NO_DEVICE";
             run({"usb-control"});
         },
         3},
        {"t1 submitted and COMPLETED",
         [&] {
             run({"usb-control"});
             complete(1, S::COMPLETED);
         },
         3},
        {"t2 ending in a STALL",
         [&] {
             run({"usb-bulk", "0x81", "8"});
             complete(2, S::STALL);
         },
         4},
        {"t3 cancelled by the user, CANCELLED",
         [&] {
             run({"usb-bulk", "0x81", "8"});
             run({"usb-cancel", "t3"});
             complete(3, S::CANCELLED);
         },
         4},
        {"t4 CANCELLED that the user did not cancel",
         [&] {
             run({"usb-bulk", "0x81", "8"});
             complete(4, S::CANCELLED);
         },
         5},
        {"a cancel of a transfer that has completed",
         [&] {
             run({"usb-cancel", "t4"});
         },
         5},
        {"t5 cancelled by the user, TIMED_OUT all the same",
         [&] {
             run({"usb-interrupt", "0x81", "8"});
             run({"usb-cancel", "t5"});
             complete(5, S::TIMED_OUT);
         },
         6},
        {"a drain whose timeout passes with t6 outstanding",
         [&] {
             run({"usb-interrupt", "0x81", "8"});
             run({"usb-drain", "0"});
         },
         7},
    };
    char const *const last[]{"",
                             "LIBUSB_ERROR_NOT_FOUND",
                             "LIBUSB_ERROR_NOT_FOUND",
                             "not submitted LIBUSB_ERROR_NO_DEVICE",
                             "not submitted LIBUSB_ERROR_NO_DEVICE",
                             "t2 complete status=STALL",
                             "t2 complete status=STALL",
                             "t4 complete status=CANCELLED",
                             "t4 complete status=CANCELLED",
                             "t5 complete status=TIMED_OUT",
                             "timeout, 1 outstanding: t6"};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        cases[i].act();
        EXPECT_EQ(_commands.failures(), cases[i].failures);
        EXPECT_EQ(_commands.last_failure(), last[i]);
    }
}

TEST_F(Usb_commands_unit, outstanding_transfers_have_a_cap_and_one_more_is_refused) {
    for (std::size_t i = 0; i < Usb_commands::MAX_OUTSTANDING; ++i)
        run({"usb-interrupt", "0x81", "0xffff"});
    EXPECT_EQ(_commands.outstanding(), Usb_commands::MAX_OUTSTANDING);
    EXPECT_EQ(run({"usb-interrupt", "0x81", "8"}),
              "usb-interrupt 0x81: not submitted, 1024 transfers are outstanding, the most there "
              "may be (usb-drain or usb-cancel first)\n");
    EXPECT_EQ(_backend.submitted.size(), Usb_commands::MAX_OUTSTANDING);
    EXPECT_EQ(_commands.failures(), 1u);
    /* One that ends makes room for one more. */
    _backend.to_complete = {{7, Usb_transfer_status::COMPLETED, 0, {}}};
    _commands.handle_events(_out);
    EXPECT_EQ(run({"usb-interrupt", "0x81", "8"}), "submitted t1025\n");
}

TEST_F(Usb_commands_unit, leaving_cancels_what_is_outstanding_and_says_what_did_not_end) {
    _commands.leave(_out);
    EXPECT_EQ(_out.str(), "") << "nothing outstanding, nothing to say";
    run({"usb-interrupt", "0x81", "8"});
    run({"usb-bulk", "0x82", "8"});
    run({"usb-bulk", "0x83", "8"});
    _backend.to_complete = {{1, Usb_transfer_status::CANCELLED, 0, {}},
                            {3, Usb_transfer_status::CANCELLED, 0, {}}};
    _out.str("");
    _commands.leave(_out);
    /* t2 never ends: the backend gives no completion for it. */
    EXPECT_EQ(_out.str(), "leaving: cancelling 3 outstanding: t1 t2 t3\n"
                          "t1 complete status=CANCELLED length=0 data=\n"
                          "t3 complete status=CANCELLED length=0 data=\n"
                          "leaving: 1 did not end: t2\n");
    EXPECT_EQ(_backend.cancelled, (std::vector<std::uint64_t>{1, 2, 3}));
    /* No user cancelled them: their ends, and the one that did not end, are failures. */
    EXPECT_EQ(_commands.failures(), 3u);
    EXPECT_EQ(_commands.last_failure(), "leaving: 1 did not end: t2");
}

/* A keyboard: one interface, a class-specific descriptor after it, one interrupt IN endpoint. */
Usb_description keyboard() {
    Usb_description d;
    d.device = {1, 2, 0x1234, 0xab01, "", ""};
    d.usb_version = 0x0200;
    d.max_packet_size0 = 8;
    d.device_version = 0x0100;
    d.manufacturer_index = 1;
    d.product_index = 2;
    Usb_config_descriptor c{0x22, 1, 0, 0xa0, 50, {}, {}};
    Usb_altsetting_descriptor s{0, 0, 3, 1, 1, 2, {}, {9, 0x21, 0x11, 1, 0, 1, 0x22, 0x34, 0}};
    s.endpoints.push_back({0x81, 3, 8, 10, {}});
    c.interfaces.push_back({s});
    d.configurations.push_back(c);
    d.active_configuration = 1;
    return d;
}

TEST_F(Usb_commands_unit, usb_describe_lays_the_descriptors_out_as_lsusb_does) {
    _backend.description = keyboard();
    _backend.status = 0x0003;
    _backend.strings = {{2, "Tiny Keyboard"}}; /* string 1 is never answered */
    EXPECT_EQ(run({"usb-describe"}),
              "Bus 001 Device 002: ID 1234:ab01 Tiny Keyboard\n"
              "Device Descriptor:\n"
              "  bLength                18\n"
              "  bDescriptorType         1\n"
              "  bcdUSB               2.00\n"
              "  bDeviceClass            0 (Defined at Interface level)\n"
              "  bDeviceSubClass         0\n"
              "  bDeviceProtocol         0\n"
              "  bMaxPacketSize0         8\n"
              "  idVendor           0x1234\n"
              "  idProduct          0xab01\n"
              "  bcdDevice            1.00\n"
              "  iManufacturer           1 (unreadable: LIBUSB_ERROR_TIMEOUT)\n"
              "  iProduct                2 Tiny Keyboard\n"
              "  iSerial                 0\n"
              "  bNumConfigurations      1\n"
              "  Configuration Descriptor: (active)\n"
              "    bLength                 9\n"
              "    bDescriptorType         2\n"
              "    wTotalLength       0x0022\n"
              "    bNumInterfaces          1\n"
              "    bConfigurationValue     1\n"
              "    iConfiguration          0\n"
              "    bmAttributes         0xa0\n"
              "      (Bus Powered)\n"
              "      Remote Wakeup\n"
              "    MaxPower            100mA\n"
              "    Interface Descriptor:\n"
              "      bLength                 9\n"
              "      bDescriptorType         4\n"
              "      bInterfaceNumber        0\n"
              "      bAlternateSetting       0\n"
              "      bNumEndpoints           1\n"
              "      bInterfaceClass         3 Human Interface Device\n"
              "      bInterfaceSubClass      1\n"
              "      bInterfaceProtocol      1\n"
              "      iInterface              2 Tiny Keyboard\n"
              "      Class-specific Descriptor: 09 21 11 01 00 01 22 34 00\n"
              "      Endpoint Descriptor:\n"
              "        bLength                 7\n"
              "        bDescriptorType         5\n"
              "        bEndpointAddress     0x81  EP 1 IN\n"
              "        bmAttributes            3\n"
              "          Transfer Type             Interrupt\n"
              "          Synch Type                None\n"
              "          Usage Type                Data\n"
              "        wMaxPacketSize     0x0008  1x 8 bytes\n"
              "        bInterval              10\n"
              "Device Status:     0x0003\n"
              "  Self Powered\n"
              "  Remote Wakeup Enabled\n");
    /* Each string is asked for once, in the device's first language. */
    EXPECT_EQ(_backend.string_requests,
              (std::vector<std::pair<std::uint8_t, std::uint16_t>>{{2, 0}, {1, 0}}));
    EXPECT_EQ(_commands.failures(), 0u);
}

TEST_F(Usb_commands_unit, usb_string_decodes_one_string_and_names_a_failure) {
    _backend.strings = {{2, "Tiny \"Keyboard\""}};
    EXPECT_EQ(run({"usb-string", "2"}), "string 2: \"Tiny \\\"Keyboard\\\"\"\n");
    EXPECT_EQ(run({"usb-string", "3", "0x0407"}), "usb-string 3: LIBUSB_ERROR_TIMEOUT\n");
    EXPECT_EQ(_backend.string_requests,
              (std::vector<std::pair<std::uint8_t, std::uint16_t>>{{2, 0}, {3, 0x0407}}));
    EXPECT_EQ(_commands.failures(), 1u);
}

/*
 * Answers the device need not be asked for again: the language table, the
 * system's copy of a string the device does not answer (said to be that
 * copy, and no failure), the manufacturer beside the product.
 */
TEST_F(Usb_commands_unit, a_string_the_device_does_not_answer_is_the_kernels_copy) {
    _backend.description = keyboard();
    _backend.kernel_strings = {{1, "Acme"}};
    EXPECT_EQ(run({"usb-string", "1"}), "string 1: \"Acme\" (the kernel's copy, read at "
                                        "enumeration; the device: LIBUSB_ERROR_TIMEOUT)\n");
    EXPECT_EQ(run({"usb-string", "3"}), "usb-string 3: LIBUSB_ERROR_TIMEOUT\n");
    EXPECT_NE(run({"usb-describe"})
                  .find("  iManufacturer           1 Acme (the kernel's copy; the device: "
                        "LIBUSB_ERROR_TIMEOUT)\n"),
              std::string::npos);
    EXPECT_EQ(run({"usb-string", "0"}), "string 0: languages 0x0409 0x0407\n");
    EXPECT_THROW(execute(_commands, _out, {"usb-string", "0", "0x0409"}), Usage_error);
    _backend.device_list = {{1, 2, 0x1234, 0xab01, "Tiny Keyboard", "Acme"}};
    EXPECT_EQ(run({"usb-devices"}), "Bus 001 Device 002: ID 1234:ab01 Acme Tiny Keyboard\n");
    EXPECT_EQ(_commands.failures(), 1u) << "string 3 only";
}

TEST_F(Usb_commands_unit, configuration_setting_halt_and_reset_each_answer_in_one_line) {
    struct Case {
        Words words;
        std::string out;
        std::string request;
    };
    Case const cases[]{
        {{"usb-config", "1"}, "configuration 1\n", "config 1"},
        {{"usb-config", "2"}, "usb-config 2: LIBUSB_ERROR_NOT_FOUND\n", "config 2"},
        {{"usb-altsetting", "0", "1"}, "interface 0 alternate setting 1\n", "altsetting 0 1"},
        {{"usb-clear-halt", "0x81"}, "cleared halt 0x81\n", "clear-halt 129"},
        {{"usb-reset"}, "usb-reset: LIBUSB_ERROR_NOT_FOUND\n", "reset"},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.words[0]);
        EXPECT_EQ(run(c.words), c.out);
        EXPECT_EQ(_backend.requests.back(), c.request);
    }
    EXPECT_EQ(_commands.failures(), 2u);
    EXPECT_THROW(execute(_commands, _out, {"usb-clear-halt", "0x80"}), Usage_error);
}

TEST_F(Usb_commands_unit, a_transfer_names_an_endpoint_of_a_claimed_setting_of_its_type) {
    std::string const there =
        "; the endpoints there are: 0x81 interrupt IN (interface 0 setting 0), "
        "0x02 bulk OUT (interface 1 setting 1)";
    struct Case {
        Words words;
        std::string message; /* empty: submitted */
    };
    Case const cases[]{
        {{"usb-interrupt", "0x81", "8"}, ""},
        {{"usb-bulk", "0x02", "hex:00"}, ""},
        {{"usb-interrupt", "0x83", "8"},
         "usb-interrupt 0x83: no claimed interface's active setting has endpoint 0x83" + there},
        {{"usb-bulk", "0x81", "8"}, "usb-bulk 0x81: endpoint 0x81 is interrupt, not bulk" + there},
        {{"usb-interrupt", "0x02", "hex:00"},
         "usb-interrupt 0x02: endpoint 0x02 is bulk, not interrupt" + there},
        {{"usb-bulk", "0x82", "8"},
         "usb-bulk 0x82: no claimed interface's active setting has endpoint 0x82" + there},
    };
    _backend.endpoint_list = {{0, 0, {0x81, 3, 8, 10, {}}}, {1, 1, {0x02, 2, 64, 0, {}}}};
    for (Case const &c : cases) {
        SCOPED_TRACE(c.words[0] + ' ' + c.words[1]);
        std::size_t const submitted = _backend.submitted.size();
        if (c.message.empty()) {
            EXPECT_NE(run(c.words).find("submitted t"), std::string::npos);
            EXPECT_EQ(_backend.submitted.size(), submitted + 1);
            continue;
        }
        try {
            execute(_commands, _out, c.words);
            ADD_FAILURE() << "submitted";
        } catch (Usage_error const &e) {
            EXPECT_EQ(e.what(), c.message);
        }
        EXPECT_EQ(_backend.submitted.size(), submitted);
    }
    _backend.endpoint_list = std::vector<Usb_endpoint_use>{};
    try {
        execute(_commands, _out, {"usb-interrupt", "0x81", "8"});
        ADD_FAILURE() << "submitted";
    } catch (Usage_error const &e) {
        EXPECT_EQ(std::string(e.what()),
                  "usb-interrupt 0x81: no claimed interface's active setting has endpoint 0x81; "
                  "the endpoints there are: none (usb-claim an interface first)");
    }
}

/* Every command that names an interface or an endpoint meets the same check of the descriptors. */
TEST_F(Usb_commands_unit, every_command_that_names_an_interface_or_endpoint_is_checked) {
    _backend.description = keyboard();
    Usb_altsetting_descriptor second = _backend.description.configurations[0].interfaces[0][0];
    second.alternate = 1;
    _backend.description.configurations[0].interfaces[0].push_back(second);
    _backend.endpoint_list = {{0, 0, {0x81, 3, 8, 10, {}}}};
    std::string const endpoints =
        "; the endpoints there are: 0x81 interrupt IN (interface 0 setting 0)";
    struct Case {
        Words words;
        std::string message; /* empty: it reaches the backend */
    };
    Case const cases[]{
        {{"usb-claim", "0"}, ""},
        {{"usb-claim", "1"},
         "usb-claim 1: the active configuration 1 has no interface 1; its interfaces are: 0"},
        {{"usb-release", "2"},
         "usb-release 2: the active configuration 1 has no interface 2; its interfaces are: 0"},
        {{"usb-altsetting", "0", "1"}, ""},
        {{"usb-altsetting", "0", "2"},
         "usb-altsetting 0 2: interface 0 of the active configuration 1 has no alternate "
         "setting 2; its settings are: 0, 1"},
        {{"usb-altsetting", "1", "0"},
         "usb-altsetting 1 0: the active configuration 1 has no interface 1; its interfaces "
         "are: 0"},
        {{"usb-clear-halt", "0x81"}, ""},
        {{"usb-clear-halt", "0x85"},
         "usb-clear-halt 0x85: no claimed interface's active setting has endpoint 0x85" +
             endpoints},
        {{"usb-bulk", "0x85", "8"},
         "usb-bulk 0x85: no claimed interface's active setting has endpoint 0x85" + endpoints},
        {{"usb-interrupt", "0x81", "8"}, ""},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.words[0] + ' ' + c.words[1]);
        std::size_t const asked = _backend.requests.size() + _backend.submitted.size();
        if (c.message.empty()) {
            run(c.words);
            continue;
        }
        try {
            execute(_commands, _out, c.words);
            ADD_FAILURE() << "not refused";
        } catch (Usage_error const &e) {
            EXPECT_EQ(e.what(), c.message);
        }
        EXPECT_EQ(_backend.requests.size() + _backend.submitted.size(), asked)
            << "the backend was asked";
    }
}

TEST(Usb_commands_refusal, a_backend_without_a_device_refuses_every_usb_command_in_one_line) {
    Deviceless_backend backend;
    Hosted::Entrypoint ep;
    std::ostringstream out;
    Usb_commands commands(backend, ep, [] { return false; });
    /* Each line names what it answers, as a failure on a device does. */
    struct Case {
        Words words;
        std::string said;
    } const usb_commands[]{
        {{"usb-devices"}, "usb-devices"},
        {{"usb-describe"}, "usb-describe"},
        {{"usb-string", "0x02", "0x0409"}, "usb-string 2"},
        {{"usb-config", "1"}, "usb-config 1"},
        {{"usb-claim", "0"}, "usb-claim 0"},
        {{"usb-release", "0x01"}, "usb-release 1"},
        {{"usb-altsetting", "0", "1"}, "usb-altsetting 0 1"},
        {{"usb-clear-halt", "129"}, "usb-clear-halt 0x81"},
        {{"usb-reset"}, "usb-reset"},
        {{"usb-control"}, "usb-control"},
        {{"usb-control", "0x21", "0x0a", "0", "0", "-"}, "usb-control"},
        {{"usb-interrupt", "0x81", "8"}, "usb-interrupt 0x81"},
        {{"usb-bulk", "2", "hex:cafe"}, "usb-bulk 0x02"},
        {{"usb-cancel", "t1"}, "usb-cancel t1"},
        {{"usb-drain", "100"}, "usb-drain"},
    };
    for (Case const &c : usb_commands) {
        SCOPED_TRACE(c.words[0]);
        out.str("");
        EXPECT_TRUE(execute(commands, out, c.words));
        EXPECT_EQ(out.str(), c.said + ": unsupported by this backend\n");
    }
    EXPECT_EQ(commands.failures(), std::size(usb_commands)) << "each is a failure of the run";
    for (Words const &w : {Words{"usb-event"}, Words{"handle-events"}, Words{"open", "/libusb"}})
        EXPECT_FALSE(execute(commands, out, w));
    out.str("");
    commands.handle_events(out);
    EXPECT_EQ(out.str(), "handled\n");
    EXPECT_EQ(backend.handled, 1u);
}

/* A script tried on the simulated backend meets the errors it meets on a device. */
TEST(Usb_commands_refusal, a_malformed_command_is_a_usage_error_without_a_device_too) {
    Deviceless_backend backend;
    Hosted::Entrypoint ep;
    std::ostringstream out;
    Usb_commands commands(backend, ep, [] { return false; });
    Words const malformed[]{{"usb-devices", "all"},
                            {"usb-claim"},
                            {"usb-release", "x"},
                            {"usb-control", "0x80", "6", "0", "0"},
                            {"usb-control", "0", "9", "1", "0", "abc"},
                            {"usb-interrupt", "0x81"},
                            {"usb-interrupt", "0x80", "8"},
                            {"usb-bulk"},
                            {"usb-cancel", "1"},
                            {"usb-drain", "soon"}};
    for (Words const &w : malformed) {
        SCOPED_TRACE(w[0] + (w.size() > 1 ? " " + w[1] : ""));
        EXPECT_THROW(execute(commands, out, w), Usage_error);
    }
    EXPECT_EQ(out.str(), "");
}

} // namespace
