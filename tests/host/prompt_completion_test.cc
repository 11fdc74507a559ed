#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <backend_control.h>

#include "base/configuration.h"
#include "cli/prompt_completion.h"
#include "commands/session.h"
#include "plugins/host_env.h"
#include "plugins/mounts.h"
#include "plugins/shared_library.h"

namespace {

using Names = std::vector<std::string>;

/* A device that takes every transfer and completes those in `to_complete` at an event handling. */
class Taking_backend : public Backend_control, public Usb_device_access {
public:
    std::vector<Usb_completion> to_complete;

    /* Backend_control */
    char const *name() const override { return "taking"; }
    void configure(Backend_settings const &) override {}
    bool raise_io_event() override { return false; }
    bool makes_up_events() const override { return false; }
    // Moves the queue over and leaves it empty, so each queued completion is reported once. It
    // replaces what was still in _completed instead of adding to it.
    void handle_events() override { _completed = std::exchange(to_complete, {}); }
    std::chrono::steady_clock::time_point last_raise() const override { return {}; }
    std::size_t raises() const override { return 0; }
    Usb_device_access *usb() override { return this; }
    void shutdown() override {}

    /* Usb_device_access */
    std::vector<Usb_device_info> devices() override { return {}; }
    Usb_result claim(unsigned) override { return {}; }
    Usb_result release(unsigned) override { return {}; }
    Usb_result submit(Usb_transfer const &, std::uint64_t) override { return {}; }
    Usb_result cancel(std::uint64_t) override { return {}; }
    std::vector<Usb_completion> take_completions() override {
        return std::exchange(_completed, {});
    }
    std::vector<Usb_hotplug> take_hotplug() override { return {}; }
    Usb_result describe(Usb_description &d) override {
        d = description;
        return {};
    }
    Usb_result string(std::uint8_t, std::uint16_t, std::string &) override { return {}; }
    /* No device to check endpoints against: every transfer is passed on. */
    Usb_result endpoints(std::vector<Usb_endpoint_use> &uses) override {
        if (!endpoint_list)
            return {"LIBUSB_ERROR_NO_DEVICE"};
        uses = *endpoint_list;
        return {};
    }
    Usb_result set_configuration(int) override { return {}; }
    Usb_result set_altsetting(unsigned, unsigned) override { return {}; }
    Usb_result clear_halt(std::uint8_t) override { return {}; }
    Usb_result reset() override { return {}; }

    Usb_description description;
    std::optional<std::vector<Usb_endpoint_use>> endpoint_list;

private:
    std::vector<Usb_completion> _completed;
};

class Prompt_completion : public testing::Test {
protected:
    /* The plug-in resolves its backend symbols from the simulated backend, loaded once. */
    static bool load_backend() {
        // A function-local static is initialised once per process, so later tests reuse the
        // library that the first one loaded.
        static Shared_library const backend(BACKEND_SIM_PATH, true);
        return true;
    }

    Names complete(std::string_view before, std::string_view word) {
        // The expected lists are written in sorted order, so the tests do not depend on the order
        // completions() gives.
        Names found = completions(_session, before, word);
        std::sort(found.begin(), found.end());
        return found;
    }

    // A failed ASSERT_TRUE leaves only this function; the test that called it goes on.
    void run(Words const &w) { ASSERT_TRUE(_session.execute(w, Place::PROMPT)); }

    // Members are built in the order they are declared: the backend library has to be loaded
    // before _mounts brings in the plug-in, and _session comes last because it is given the
    // members above it.
    bool const _loaded = load_backend();
    Host_env _env;
    Taking_backend _backend;
    Mounts _mounts{Configuration("<vfs><libusb/></vfs>"), {PLUGIN_DIR}, _env, _env.heap()};
    std::ostringstream _out;
    Session _session{_env, _mounts, _backend, _out};
};

TEST_F(Prompt_completion, a_transfer_argument_completes_to_the_transfers_outstanding) {
    EXPECT_EQ(complete("usb-cancel ", "t"), Names{});
    run({"usb-interrupt", "0x81", "8"});
    run({"usb-bulk", "0x82", "8"});
    run({"usb-control"});
    EXPECT_EQ(complete("usb-cancel ", "t"), (Names{"t1", "t2", "t3"}));
    EXPECT_EQ(complete("usb-cancel ", ""), (Names{"t1", "t2", "t3"}));
    // Tag 2 is the second submission, the usb-bulk, so t1 and t3 are left to offer.
    _backend.to_complete = {{2, Usb_transfer_status::COMPLETED, 0, {}}};
    run({"handle-events"});
    EXPECT_EQ(complete("usb-cancel ", "t"), (Names{"t1", "t3"}));
    /* A handle's place takes no transfer, and the first word is a command. */
    EXPECT_EQ(complete("close ", "t"), Names{});
    EXPECT_EQ(complete("", "usb-ca"), Names{"usb-cancel"});
}

TEST_F(Prompt_completion, each_argument_completes_to_what_the_table_says_it_is) {
    run({"opendir", "/"});
    EXPECT_EQ(complete("help ", "usb-d"), (Names{"usb-describe", "usb-devices", "usb-drain"}));
    EXPECT_EQ(complete("close ", "h"), Names{"h1"});
    EXPECT_EQ(complete("read ", ""), Names{"h1"});
    EXPECT_EQ(complete("stat ", "/li"), Names{"/libusb"});
    EXPECT_EQ(complete("usb-control 1 2 3 4 ", ""), Names{});
}

/* Each argument completes from its usage word, again at every Tab; nothing where nothing fits. */
TEST_F(Prompt_completion, an_argument_completes_to_what_its_usage_word_names) {
    run({"open", "/libusb"});
    Usb_config_descriptor c{0x20, 1, 0, 0x80, 50, {}, {}};
    c.interfaces.push_back({Usb_altsetting_descriptor{0, 0, 3, 0, 0, 0, {}, {}}});
    c.interfaces.push_back({Usb_altsetting_descriptor{1, 0, 255, 0, 0, 0, {}, {}},
                            Usb_altsetting_descriptor{1, 1, 255, 0, 0, 0, {}, {}}});
    _backend.description.configurations = {c};
    _backend.description.active_configuration = 1;
    _backend.endpoint_list = {{{0, 0, {0x81, 3, 8, 10, {}}}, {1, 0, {0x02, 2, 64, 0, {}}}}};
    struct Case {
        char const *before;
        char const *word;
        Names names;
    };
    Names const flags{"short-not-ok", "zero-packet"};
    Case const cases[]{
        {"stat ", "", {"/libusb"}},
        {"ls ", "", {"/libusb"}},
        {"opendir ", "/", {"/libusb"}},
        {"stat ", "h", {}},
        {"read ", "", {"h1"}},
        {"read h1 ", "", {}},
        {"usb-bulk ", "", {"0x02", "0x81"}},
        {"usb-bulk ", "0x8", {"0x81"}},
        {"usb-bulk 0x81 ", "", {}},
        {"usb-bulk 0x81 8 ", "", flags},
        {"usb-bulk 0x81 8 timeout=5 ", "s", {"short-not-ok"}},
        {"usb-bulk 0x81 8 short-not-ok ", "", {}},
        {"usb-clear-halt ", "", {"0x02", "0x81"}},
        {"usb-claim ", "", {"0", "1"}},
        {"usb-release ", "1", {"1"}},
        {"usb-altsetting 1 ", "", {"0", "1"}},
        {"usb-altsetting 0 ", "", {"0"}},
        {"usb-altsetting x ", "", {}},
        {"usb-config ", "", {"1"}},
        {"usb-drain ", "", {}},
        {"use ", "", {"0"}},
        {"fail-alloc ", "", {}},
        {"fail-alloc 3 ", "", {"caps", "ram"}},
        {"opendir /libusb ", "", {"create"}},
        {"mounts ", "", {}},
        {"open /libusb; ", "st", {"stat"}},
        {"open /libusb; close ", "", {"h1"}},
        {"stat \"/a;b\" ", "", {}},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(std::string(c.before) + c.word);
        EXPECT_EQ(complete(c.before, c.word), c.names);
    }
}

} // namespace
