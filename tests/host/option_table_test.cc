#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/usage_error.h"
#include "cli/options.h"

namespace {

/* The message of the usage error that `args` meet with `table`, or "" when there is none. */
std::string refusal(std::vector<char const *> args,
                    std::span<Option const> table = option_table()) {
    args.insert(args.begin(), "vfs-host");
    try {
        parse_options(static_cast<int>(args.size()), args.data(), table);
    } catch (Usage_error const &e) {
        return e.what();
    }
    return "";
}

/* What the row added below was given last. */
std::string taken;

/* The options of vfs-host and one more, of the mount mode, as a new row would add it. */
std::vector<Option> with_one_more() {
    std::vector<Option> table(option_table().begin(), option_table().end());
    table.push_back({.name = "frame-rate",
                     .argument = "FPS",
                     .help = "mount mode: frames a second\n(shown on two lines)",
                     .take = [](Options &, std::string const &, char const *v) { taken = v; },
                     .modes = mode_bit(Options::Mode::MOUNT),
                     .outside = "--frame-rate paces the mount"});
    return table;
}

TEST(Option_table, a_row_added_is_parsed_helped_and_refused_where_it_does_not_apply) {
    std::vector<Option> const table = with_one_more();
    taken.clear();
    EXPECT_EQ(refusal({"--frame-rate=25", "mount", "m"}, table), "");
    EXPECT_EQ(taken, "25");
    EXPECT_EQ(refusal({"--frame", "30", "mount", "m"}, table), "");
    EXPECT_EQ(taken, "30");
    EXPECT_EQ(refusal({"--frame-rate", "25"}, table), "--frame-rate paces the mount");
    EXPECT_EQ(refusal({"mount", "m", "--frame-rate"}, table), "--frame-rate needs a value");
    EXPECT_EQ(refusal({"--f", "mount", "m"}, table),
              "option '--f' is ambiguous (--fail-alloc, --frame-rate)");
    EXPECT_EQ(refusal({"--frame-rate", "1", "mount", "m"}), "unknown option '--frame-rate'");

    std::string const help = help_text(table);
    std::string const lines = "\n  --frame-rate FPS     mount mode: frames a second\n"
                              "                       (shown on two lines)\n";
    EXPECT_NE(help.find(lines), std::string::npos) << help;
    /* In the options' section, after the options already there. */
    EXPECT_LT(help.find("\n  --version"), help.find(lines));
    EXPECT_LT(help.find(lines), help.find("\nCommands ("));
    EXPECT_EQ(help_text().find("frame-rate"), std::string::npos);
}

TEST(Option_table, every_row_has_its_help_line_and_one_spelling_of_its_own) {
    std::string const help = help_text();
    std::set<std::string> spellings;
    for (Option const &o : option_table()) {
        SCOPED_TRACE(o.spelled());
        EXPECT_TRUE(spellings.insert(o.spelled()).second);
        if (o.letter && !o.name.empty()) {
            EXPECT_TRUE(spellings.insert(std::string("-") + o.letter).second);
        }
        std::string const first_line = o.help.substr(0, o.help.find('\n'));
        std::string const shown =
            (o.letter && !o.name.empty() ? std::string("-") + o.letter + ", " : std::string()) +
            o.spelled();
        EXPECT_NE(help.find("\n  " + shown), std::string::npos);
        EXPECT_NE(help.find(first_line + '\n'), std::string::npos);
        EXPECT_EQ(o.modes == EVERY_MODE, o.outside.empty()) << "a refusal for each restriction";
    }
}

/* A mode in which `o` does not apply, with what that mode needs after it. */
std::vector<char const *> words_of_a_mode_outside(Option const &o) {
    if (!(o.modes & mode_bit(Options::Mode::SCRIPT)))
        return {};
    if (!(o.modes & mode_bit(Options::Mode::DEMO)))
        return {"demo"};
    if (!(o.modes & mode_bit(Options::Mode::CHECK)))
        return {"check"};
    return {"mount", "m"};
}

TEST(Option_table, each_option_given_outside_its_modes_is_refused_with_its_row_s_text) {
    for (Option const &o : option_table()) {
        if (o.modes == EVERY_MODE)
            continue;
        SCOPED_TRACE(o.spelled());
        std::string const spelled = o.spelled();
        std::vector<char const *> args{spelled.c_str()};
        /* A value the option takes, so that only its mode is refused. */
        if (!o.argument.empty())
            args.push_back(o.name == "fail-alloc"                     ? "1:ram"
                           : o.argument == "S" || o.argument == "MIB" ? "1"
                                                                      : "x");
        for (char const *word : words_of_a_mode_outside(o))
            args.push_back(word);
        EXPECT_EQ(refusal(args), o.outside);
    }
}

TEST(Option_table, an_option_of_one_kind_of_device_is_refused_with_a_backend_of_the_other) {
    struct Case {
        std::vector<char const *> args;
        char const *message;
    };
    Case const cases[]{
        {{"--backend", "linux", "--io-flood"},
         "--io-flood drives the simulated device: the linux backend's is real"},
        {{"--usb-device", "1d6b:0002"},
         "--usb-device picks a real device: it needs --backend linux"},
        {{"--backend", "elsewhere", "--usb-device", "1:2", "--io-flood"}, ""},
        {{"--backend", "elsewhere", "demo"},
         "the demo runs on the sim or the linux backend, not elsewhere"},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(refusal(c.args), c.message);
    }
}

TEST(Option_table, a_malformed_fail_alloc_is_refused_in_the_option_s_own_form) {
    for (char const *value : {"2", "1:foo", "0:ram", "x:ram", "1000001:caps", ":ram"}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(refusal({"--fail-alloc", value}),
                  std::string("--fail-alloc takes N:ram or N:caps, N from 1 to 1000000, not '") +
                      value + "'");
    }
    EXPECT_EQ(refusal({"--fail-alloc=3:caps"}), "");
}

TEST(Option_table, every_option_given_with_control_is_refused_by_its_name) {
    for (Option const &o : option_table()) {
        if (o.name == "help" || o.name == "version")
            continue;
        SCOPED_TRACE(o.spelled());
        std::string const spelled = o.spelled();
        std::vector<char const *> args{spelled.c_str()};
        if (!o.argument.empty())
            args.push_back(o.name == "fail-alloc"   ? "1:ram"
                           : o.name == "usb-device" ? "1:2"
                           : o.name == "backend"    ? "linux"
                                                    : "1");
        for (char const *word : {"control", "m", "ls /"})
            args.push_back(word);
        EXPECT_EQ(refusal(args),
                  o.letter == 'e'
                      ? "control sends LINEs or standard input: no -e"
                      : spelled + " takes no effect in control, which loads no plug-in and no "
                                  "backend");
    }
    EXPECT_EQ(refusal({"control", "m", "ls /"}), "");
}

TEST(Option_table, the_demo_on_the_simulated_device_fills_in_the_rhythm_left_out) {
    char const *args[] = {"vfs-host", "--io-interval", "7", "demo"};
    Options const o = parse_options(4, args);
    EXPECT_EQ(o.backend_settings.io_interval, std::chrono::milliseconds(7));
    EXPECT_GT(o.backend_settings.io_events, 0u);
    EXPECT_GT(o.backend_settings.device_delay, std::chrono::milliseconds(0));
    char const *linux_args[] = {"vfs-host", "--backend", "linux", "demo"};
    EXPECT_EQ(parse_options(4, linux_args).backend_settings.io_events, 0u);
    EXPECT_EQ(refusal({"--io-interval", "7"}),
              "--io-interval needs --io-events: the rhythm has both");
}

} // namespace
