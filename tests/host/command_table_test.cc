#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include <backend_control.h>
#include <hosted/entrypoint.h>

#include "base/configuration.h"
#include "base/text_format.h"
#include "base/usage_error.h"
#include "commands/command.h"
#include "commands/command_help.h"
#include "commands/command_words.h"
#include "commands/session.h"
#include "plugins/host_env.h"
#include "plugins/mounts.h"
#include "plugins/shared_library.h"

namespace {

/* The message of the usage error that `w` from `place` meets, or "" when there is none. */
std::string refusal(Words const &w, Place place) {
    // Only a usage error is turned into text; an exception of another type passes on and fails the
    // test.
    try {
        command_for(w, place);
    } catch (Usage_error const &e) {
        return e.what();
    }
    return "";
}

TEST(Command_table, the_forms_of_one_command_stand_together_and_help_shows_each) {
    std::set<std::string_view> seen;
    std::string_view previous;
    // The search below is for a line break, two spaces and the usage, so the added line break lets
    // an entry on the very first line match too.
    std::string const help = '\n' + commands_help();
    for (Command const &c : command_table()) {
        SCOPED_TRACE(std::string(c.usage));
        if (c.name() != previous) {
            // Forms of one command must be neighbours in the table: a name that comes back after a
            // different one is already in `seen`, and the insertion fails.
            EXPECT_TRUE(seen.insert(c.name()).second) << "a form apart from the others";
        }
        previous = c.name();
        EXPECT_LE(c.min_args, c.max_args);
        EXPECT_NE(help.find("\n  " + std::string(c.usage)), std::string::npos);
        // Compares names, not addresses, because several forms can share a name and the lookup
        // returns just one of them.
        EXPECT_EQ(find_command(c.name())->name(), c.name());
    }
    EXPECT_EQ(find_command("frobnicate"), nullptr);
}

TEST(Command_table, a_command_picks_the_form_its_count_of_arguments_fits) {
    EXPECT_EQ(command_for({"usb-control"}, Place::SCRIPT).min_args, 0u);
    EXPECT_EQ(command_for({"usb-control", "0", "9", "1", "0", "-"}, Place::SCRIPT).min_args, 5u);
    struct Case {
        Words words;
        char const *message;
    };
    Case const cases[]{
        {{"usb-control", "0x80", "6", "0"},
         "usage: usb-control [timeout=MS] [FLAG] | REQTYPE REQUEST VALUE INDEX LENGTH|DATA "
         "[timeout=MS] [FLAG]"},
        {{"seek", "h1"}, "usage: seek hN OFFSET"},
        {{"mounts", "all"}, "usage: mounts"},
        {{"quit", "now"}, "usage: quit"},
        {{"frobnicate"}, "unknown command 'frobnicate' (vfs-host --help lists them)"},
        {{"stat", std::string("/a\0b", 4)}, "a NUL character may stand only in write's TEXT"},
        {{"write", "h1", std::string("\0", 1), std::string("\0", 1)},
         "a NUL character may stand only in write's TEXT"},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.words[0]);
        EXPECT_EQ(refusal(c.words, Place::PROMPT), c.message);
    }
    EXPECT_EQ(refusal({"write", "h1", std::string("a\0b", 3)}, Place::PROMPT), "");
}

TEST(Command_table, the_control_file_refuses_what_waits_or_ends_with_the_reason) {
    struct Case {
        Words words;
        char const *reason;
    };
    Case const refused[]{
        {{"wait", "h1"}, "a client waits by polling the file"},
        {{"usb-drain"}, "a client waits by polling the file"},
        {{"quit"}, "a client ends its conversation by closing the file"},
        {{"exit"}, "a client ends its conversation by closing the file"},
    };
    for (Case const &c : refused) {
        SCOPED_TRACE(c.words[0]);
        EXPECT_EQ(refusal(c.words, Place::CONTROL),
                  c.words[0] + " does not run from the control file: " + c.reason);
        for (Place p : {Place::PROMPT, Place::SCRIPT, Place::OPTION})
            EXPECT_EQ(refusal(c.words, p), "");
    }
    for (Words const &w : {Words{"usb-interrupt", "0x81", "8"}, Words{"handle-events"},
                           Words{"open", "/libusb"}, Words{"help"}, Words{"use", "0"}})
        EXPECT_EQ(refusal(w, Place::CONTROL), "") << w[0];
}

TEST(Command_table, an_unknown_word_is_told_the_nearest_command_within_a_slip_or_two) {
    struct Case {
        char const *word;
        char const *message;
    };
    Case const cases[]{
        {"opn", "unknown command 'opn' (did you mean open?)"},
        {"oepn", "unknown command 'oepn' (did you mean open?)"},
        {"usb-devics", "unknown command 'usb-devics' (did you mean usb-devices?)"},
        {"usb_cancle", "unknown command 'usb_cancle' (did you mean usb-cancel?)"},
        {"Mounts", "unknown command 'Mounts' (did you mean mounts?)"},
        {"frobnicate", "unknown command 'frobnicate' (vfs-host --help lists them)"},
        {"q", "unknown command 'q' (vfs-host --help lists them)"},
        {"", "unknown command '' (vfs-host --help lists them)"},
        /* A control sequence in the word reaches the message escaped, as a quoted word has it. */
        {"\x1b[2J\x07", "unknown command '\\x1b[2J\\x07' (vfs-host --help lists them)"},
        {"a\\b\r", "unknown command 'a\\\\b\\r' (vfs-host --help lists them)"},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(unknown_command(c.word), c.message);
        EXPECT_EQ(refusal({c.word}, Place::SCRIPT), c.message);
    }
}

TEST(Command_table, a_word_longer_than_a_line_is_cut_in_a_message) {
    std::string const long_word(300, 'x');
    EXPECT_EQ(unknown_command(long_word),
              "unknown command '" + std::string(80, 'x') + "...' (vfs-host --help lists them)");
    // Exactly 80 bytes is the longest word shown whole, with no dots added.
    EXPECT_EQ(cut_for_message(std::string(80, 'x')), std::string(80, 'x'));
    /* The cut falls before a character it would split: here a two-byte one at bytes 79 and 80. */
    EXPECT_EQ(cut_for_message(std::string(79, 'a') + "\xc3\xa9" + "b"),
              std::string(79, 'a') + "...");
    // Caught by hand because the text matters: a number's error must cut the word in the same way.
    try {
        parse_number(long_word, "the offset");
        ADD_FAILURE() << "no usage error";
    } catch (Usage_error const &e) {
        EXPECT_EQ(e.what(),
                  "the offset must be a whole number, not '" + std::string(80, 'x') + "...'");
    }
}

/* A session on the libusb file system and the simulated backend, as vfs-host makes one. */
/* Commands split at ';' and line ends outside quotes and comments, each with its place. */
TEST(Command_words, a_text_splits_into_commands_that_know_their_place) {
    struct Case {
        char const *text;
        std::vector<std::string> places; /* "TEXT@PLACE" of each command */
    };
    Case const cases[]{
        {"mounts", {"mounts@-e:1"}},
        {"open /libusb; usb-claim 0", {"open /libusb@-e:1:1", "usb-claim 0@-e:1:15"}},
        {"ls /\n  stat /x;close h1\n\n", {"ls /@-e:1", "stat /x@-e:2:3", "close h1@-e:2:11"}},
        {"write h1 \"a;\\\"b\"; ls /", {"write h1 \"a;\\\"b\"@-e:1:1", "ls /@-e:1:19"}},
        {"ls / # a; b\nmounts", {"ls / # a; b@-e:1", "mounts@-e:2"}},
        {"# only; a comment\n ; ;", {}},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> places;
        for (Command_text const &command : split_commands(c.text))
            places.push_back(command.text + '@' + place_text("-e", command));
        EXPECT_EQ(places, c.places);
    }
}

/* A session on the libusb file system and the simulated backend, as vfs-host makes one. */
class Session_lines : public testing::Test {
protected:
    static Backend_control &backend() {
        // Static, so the library is loaded once and stays loaded between tests, which keeps the
        // returned reference valid. The cast below is unchecked and must match the function's real
        // signature.
        static Shared_library const library(BACKEND_SIM_PATH, true);
        using Control_fn = Backend_control &();
        return reinterpret_cast<Control_fn *>(library.symbol("orbeln_usb_backend_control"))();
    }

    // The order of these members matters. `_backend` loads the backend library before `_mounts`
    // loads the plug-in that takes symbols from it, and destruction runs in reverse, so the
    // session goes before the mounts and environment it uses.
    Host_env _env;
    Backend_control &_backend = backend();
    Mounts _mounts{Configuration("<vfs><libusb/></vfs>"), {PLUGIN_DIR}, _env, _env.heap()};
    std::ostringstream _out;
    Session _session{_env, _mounts, _backend, _out};
};

TEST_F(Session_lines, a_line_prints_to_its_callers_stream_and_the_session_keeps_its_own) {
    std::ostringstream line_out;
    EXPECT_TRUE(_session.run_line("mounts # a comment", Place::CONTROL, line_out));
    EXPECT_EQ(line_out.str(), "fs0 libusb\n");
    // A blank line succeeds and prints nothing, so the stream still holds just the earlier line.
    EXPECT_TRUE(_session.run_line("  ", Place::CONTROL, line_out));
    EXPECT_EQ(line_out.str(), "fs0 libusb\n");
    EXPECT_THROW(_session.run_line("quit", Place::CONTROL, line_out), Usage_error);
    EXPECT_THROW(_session.run_line("stat", Place::CONTROL, line_out), Usage_error);

    std::ostringstream usb_out;
    EXPECT_TRUE(_session.run_line("usb-devices", Place::CONTROL, usb_out));
    EXPECT_EQ(usb_out.str(), "usb-devices: unsupported by this backend\n");

    // Nothing from `run_line` may have reached the session's own stream; `execute`, which is given
    // no stream, writes there.
    EXPECT_EQ(_out.str(), "");
    EXPECT_TRUE(_session.execute({"usb-devices"}, Place::SCRIPT));
    EXPECT_TRUE(_session.execute({"mounts"}, Place::SCRIPT));
    EXPECT_EQ(_out.str(), "usb-devices: unsupported by this backend\nfs0 libusb\n");
    // False tells the caller to stop reading lines; the commands above returned true.
    EXPECT_FALSE(_session.run_line("quit", Place::PROMPT, line_out));
}

/* A control file's line may hold several commands; one that cannot run keeps the line from running.
 */
TEST_F(Session_lines, a_line_of_several_commands_runs_them_all_or_none) {
    std::ostringstream out;
    EXPECT_TRUE(_session.run_line("mounts; mounts # a comment; mounts", Place::CONTROL, out));
    EXPECT_EQ(out.str(), "fs0 libusb\nfs0 libusb\n");
    for (char const *line : {"mounts; bogus", "mounts; stat", "mounts; quit", "mounts; \""}) {
        SCOPED_TRACE(line);
        std::ostringstream refused;
        EXPECT_THROW(_session.run_line(line, Place::CONTROL, refused), Usage_error);
        EXPECT_EQ(refused.str(), "");
    }
    std::ostringstream prompt;
    EXPECT_FALSE(_session.run_line("mounts; quit; mounts", Place::PROMPT, prompt));
    EXPECT_EQ(prompt.str(), "fs0 libusb\n");
}

/* A watched descriptor that stays readable and counts how often it is served. */
struct Counted_descriptor : Hosted::Fd_handler {
    int fds[2]{-1, -1};
    unsigned served = 0;

    Counted_descriptor() {
        EXPECT_EQ(pipe(fds), 0);
        // This byte is never read, so the descriptor is ready at every look.
        EXPECT_EQ(write(fds[1], "x", 1), 1);
    }
    ~Counted_descriptor() override {
        close(fds[0]);
        close(fds[1]);
    }
    void handle_fd() override { ++served; }
};

/*
 * Before a command the session serves a descriptor that is ready (a stop
 * typed meanwhile), except for a control file's line: that runs inside the
 * mount's request, whose next request would be served nested in it.
 */
TEST_F(Session_lines, a_control_line_serves_no_descriptor_before_it_runs) {
    Counted_descriptor ready;
    _env.entrypoint().watch_fd(ready.fds[0], ready);
    std::ostringstream line_out;
    EXPECT_TRUE(_session.run_line("mounts", Place::CONTROL, line_out));
    EXPECT_EQ(line_out.str(), "fs0 libusb\n");
    EXPECT_EQ(ready.served, 0u);
    EXPECT_TRUE(_session.execute({"mounts"}, Place::SCRIPT));
    EXPECT_EQ(ready.served, 1u);
    // `ready` is destroyed before the fixture's environment, so it must be unwatched first, or the
    // entrypoint would go on watching a closed descriptor with a dead handler.
    _env.entrypoint().unwatch_fd(ready.fds[0]);
}

} // namespace
