/*
 * Turns the command line into a filled Options value, or throws a Usage_error. parse_options first
 * lets getopt_long's loop store each option's value, then lets the words left over pick the mode,
 * and only then checks combinations, since whether an option is allowed depends on a mode and a
 * backend that may stand anywhere on the line. A record of which backend options were typed
 * travels beside the values, and asking for help or the version leaves this path at once. The scan
 * uses getopt_long's global variables, so one parse has to end before another begins.
 */
#include "cli/options.h"

#include <getopt.h>
#include <string_view>

#include "cli/configuration.h"
#include "cli/history_file.h"
#include "cli/script_input.h"
#include "commands/command_help.h"
#include "commands/command_words.h"
#include "commands/usage_error.h"

namespace {

/* The longest delay and interval a backend is given (a day), and the most rhythmic I/O events. */
constexpr std::uint64_t MAX_MS = 24 * 60 * 60 * 1000;
// The limit fits a 32-bit unsigned, so the cast of the event count in parse_options loses nothing
// within it.
constexpr std::uint64_t MAX_IO_EVENTS = 1000000;
/* The longest poll window before a wait blocks, in microseconds (a second). */
constexpr std::uint64_t MAX_POLL_US = 1000000;

/* getopt_long's codes of the options that have no short form. */
enum Long_only : int {
    // Starts above the largest 8-bit character, so no code here equals a short option's letter.
    // option_name relies on the same boundary to choose between one dash and two, so a new code
    // belongs after this one.
    CONFIG = 256,
    CONFIG_TEXT,
    PLUGIN_DIR,
    BACKEND,
    USB_DEVICE,
    DEVICE_DELAY,
    IO_INTERVAL,
    IO_EVENTS,
    IO_FLOOD,
    POLL_US,
    SAMPLES,
    LIST,
    ONLY,
    FAIL_ALLOC,
    STOP_ON_ERROR,
    VERSION,
};

// A null flag pointer makes getopt_long return the row's last field, which the switch in
// parse_options tests. quiet, verbose and help carry their short letters, so both spellings reach
// the same case. The row of nulls must stay last: getopt_long and the loops over this table stop
// at it.
constexpr option long_options[] = {
    {"config", required_argument, nullptr, CONFIG},
    {"config-text", required_argument, nullptr, CONFIG_TEXT},
    {"plugin-dir", required_argument, nullptr, PLUGIN_DIR},
    {"backend", required_argument, nullptr, BACKEND},
    {"usb-device", required_argument, nullptr, USB_DEVICE},
    {"device-delay", required_argument, nullptr, DEVICE_DELAY},
    {"io-interval", required_argument, nullptr, IO_INTERVAL},
    {"io-events", required_argument, nullptr, IO_EVENTS},
    {"io-flood", no_argument, nullptr, IO_FLOOD},
    {"poll-us", required_argument, nullptr, POLL_US},
    {"samples", required_argument, nullptr, SAMPLES},
    {"list", no_argument, nullptr, LIST},
    {"only", required_argument, nullptr, ONLY},
    {"fail-alloc", required_argument, nullptr, FAIL_ALLOC},
    {"stop-on-error", no_argument, nullptr, STOP_ON_ERROR},
    {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, VERSION},
    {nullptr, 0, nullptr, 0},
};

/* The long option whose code is `code`, or null. */
option const *long_option(int code) {
    // Finds rows by a letter as well as by a Long_only code: 'q' gives the quiet row, which
    // refusal needs for a word such as --quiet=1.
    for (option const *o = long_options; o->name; ++o)
        if (o->val == code)
            return o;
    return nullptr;
}

/* "-e" or "--config": the option with getopt_long's code `code`, as a user writes it. */
std::string option_name(int code) {
    // Codes below 256 are not looked up, so 'q' comes out as "-q" although the table has a long
    // row for it, while 256 gives "--config".
    option const *const o = code < 256 ? nullptr : long_option(code);
    return o ? std::string("--") + o->name : std::string("-") + static_cast<char>(code);
}

/*
 * Why getopt_long refused an option: `code` is its optopt, 0 for a long option
 * it does not know (`word`, the last word it read, is that option), the code
 * of a long option given a value it takes none of, or an unknown short one.
 */
std::string refusal(std::string_view word, int code) {
    // Two kinds of refusal arrive with a code other than 0, and the table tells them apart:
    // --io-flood=1 brings IO_FLOOD, which has a row, while an unknown letter has none. This holds
    // as long as each letter used in the table is also in the short option string.
    if (code != 0 && long_option(code))
        return "--" + std::string(long_option(code)->name) + " takes no value";
    if (code != 0)
        return "unknown option '-" + std::string(1, static_cast<char>(code)) + "'";
    // Cuts off the dashes and the value: in "--io=5" the '=' is at 4, so two characters are taken,
    // "io". Without an '=' find returns npos, and npos - 2 is still longer than the word, so
    // substr takes all the rest.
    std::string_view const name = word.substr(2, word.find('=') - 2);
    std::string matches;
    for (option const *o = long_options; o->name; ++o)
        if (std::string_view(o->name).substr(0, name.size()) == name)
            matches += (matches.empty() ? "--" : ", --") + std::string(o->name);
    // The names hold no comma, so a comma in the list means at least two matches: "--io" collects
    // "--io-interval, --io-events, --io-flood". An empty name, as in "--=x", is a prefix of every
    // row and would list the whole table, so it is reported as unknown instead.
    if (!name.empty() && matches.find(',') != std::string::npos)
        return "option '--" + std::string(name) + "' is ambiguous (" + matches + ")";
    return "unknown option '" + std::string(word) + "'";
}

// The string option_name returns is a temporary that lives until this statement ends, so the
// pointer into it is valid during the call to parse_number and not after.
std::uint64_t option_number(int code, char const *text, std::uint64_t max) {
    return parse_number(text, option_name(code).c_str(), max);
}

/*
 * "VID:PID", one to four hexadecimal digits on each side of the colon, or
 * "BUS:DEVICE", one to three decimal digits each, which that form holds too:
 * the linux backend tells them apart. Checked here so that a mistyped device
 * is a usage error, not an open that fails later.
 */
std::string usb_device_of(std::string_view text) {
    // An empty part needs its own test: it has no character outside the set and would otherwise
    // pass.
    auto const digits = [](std::string_view part, std::size_t most, char const *set) {
        return !part.empty() && part.size() <= most &&
               part.find_first_not_of(set) == std::string_view::npos;
    };
    // Only the first colon splits. "1:2:3" leaves "2:3" on the right, which is refused because a
    // colon is no digit.
    std::size_t const colon = text.find(':');
    std::string_view const left = text.substr(0, colon);
    // Without a colon, colon + 1 would wrap around to 0 and the right side would repeat the whole
    // text, so it is made empty instead.
    std::string_view const right =
        colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
    char const *const hex = "0123456789abcdefABCDEF";
    // One hexadecimal test serves both forms, since decimal digits are hexadecimal ones too:
    // "001:002" passes with three digits a side. "12345:1" fails on its length and "1d6b:" on its
    // empty right side.
    bool const id = digits(left, 4, hex) && digits(right, 4, hex);
    if (colon == std::string_view::npos || !id)
        throw Usage_error("--usb-device: '" + std::string(text) +
                          "' is not VID:PID (hexadecimal, e.g. 1d6b:0002) or BUS:DEVICE "
                          "(decimal, e.g. 001:002)");
    // Handed on as typed, with the case of its letters and its leading zeros kept.
    return std::string(text);
}

/* The backend options given, by getopt_long's code, so that those that cannot take effect are
 * refused. */
struct Backend_options_given {
    // Flags rather than a look at the values, because a given value may equal the one that holds
    // without the option: --device-delay 0 is still refused with the linux backend.
    bool usb_device = false;
    bool device_delay = false;
    bool io_interval = false;
    bool io_events = false;
    bool io_flood = false;
};

// Reads o.mode, so take_positional has to run before it. The first conflict found is thrown, so
// the order of the tests decides which message the user gets when several apply.
void check_backend_options(Options const &o, Backend_options_given const &given) {
    if (o.backend == "linux") {
        // Pairs each flag with its code so that the message can name the option. The order here
        // counts, not that of the command line: with --io-flood and --device-delay both given,
        // --device-delay is the one named.
        for (auto const &[is_given, code] :
             {std::pair{given.device_delay, DEVICE_DELAY},
              std::pair{given.io_interval, IO_INTERVAL}, std::pair{given.io_events, IO_EVENTS},
              std::pair{given.io_flood, IO_FLOOD}})
            if (is_given)
                throw Usage_error(option_name(code) +
                                  " drives the simulated device: the linux backend's is real");
    }
    if (o.backend == "sim" && given.usb_device)
        throw Usage_error("--usb-device picks a real device: it needs --backend linux");
    if (o.mode == Options::Mode::DEMO && o.backend != "sim" && o.backend != "linux")
        throw Usage_error("the demo runs on the sim or the linux backend, not " + o.backend);
    if (o.mode == Options::Mode::DEMO && given.io_flood)
        throw Usage_error("--io-flood never ends: the demo's rhythm does");
    // The mode is SCRIPT also with -e and with neither commands nor a script, as take_positional
    // then leaves the default in place, so --stop-on-error passes there too.
    if (o.mode != Options::Mode::SCRIPT && o.stop_on_error)
        throw Usage_error("--stop-on-error stops a script or -e run");
    // An optional shows by itself whether it was given, so samples needs no flag in
    // Backend_options_given.
    if (o.mode != Options::Mode::DEMO && o.samples)
        throw Usage_error("--samples writes the demo's latencies: it needs demo");
    /* The demo has a rhythm of its own that fills in the one left out. */
    if (o.mode != Options::Mode::DEMO && given.io_interval != given.io_events)
        throw Usage_error(given.io_events ? "--io-events needs --io-interval: the rhythm has both"
                                          : "--io-interval needs --io-events: the rhythm has both");
}

/* The mode and its arguments from the words that are no options. */
void take_positional(Options &o, std::vector<std::string> const &positional) {
    // The mode words are recognised in the first place only, and before a script name is
    // considered: a script called demo has to be written another way, such as ./demo. With no
    // words at all nothing is changed and the mode stays SCRIPT.
    if (!positional.empty() && positional[0] == "demo") {
        if (positional.size() > 1)
            throw Usage_error("demo takes no further argument");
        if (o.config_file || o.config_text)
            throw Usage_error("demo mounts the default configuration: no --config");
        if (!o.commands.empty())
            throw Usage_error("demo runs its own commands: no -e");
        o.mode = Options::Mode::DEMO;
    } else if (!positional.empty() && positional[0] == "monitor") {
        if (positional.size() > 1)
            throw Usage_error("monitor takes no further argument");
        if (!o.commands.empty())
            throw Usage_error("monitor and -e exclude each other");
        o.mode = Options::Mode::MONITOR;
    } else if (!positional.empty() && positional[0] == "mount") {
        // The count includes the word mount itself, so a missing directory and a surplus word are
        // both refused, and positional[1] exists below.
        if (positional.size() != 2)
            throw Usage_error("mount takes one MOUNTPOINT");
        if (!o.commands.empty())
            throw Usage_error("mount and -e exclude each other");
        o.mode = Options::Mode::MOUNT;
        o.mount_point = positional[1];
        // Looks at the text joined from every -o, so a blank in one of them is enough: "ro,
        // allow_other" is refused.
        if (o.fuse_options.find_first_of(" \t") != std::string::npos)
            throw Usage_error("-o: mount options are separated by commas, not spaces");
    } else if (!positional.empty() && positional[0] == "check") {
        if (positional.size() > 2)
            throw Usage_error("check takes one NAME at the most");
        if (!o.commands.empty())
            throw Usage_error("check runs its own cases: no -e");
        o.mode = Options::Mode::CHECK;
        // Left unset for a bare check, which stands for the file systems of the configuration.
        if (positional.size() == 2)
            o.check.plugin = positional[1];
    } else if (positional.size() == 1) {
        // A lone "-" arrives here too, since getopt_long takes it for a plain word and not for an
        // option.
        if (!o.commands.empty())
            throw Usage_error("a SCRIPT and -e exclude each other");
        o.script = positional[0];
    } else if (positional.size() > 1) {
        throw Usage_error("more than one SCRIPT given");
    }
}

} // namespace

// A repeated option that holds one value keeps the last, while -e, -o and --plugin-dir collect
// theirs. The checks see only the outcome: --backend linux --backend sim is judged as sim.
Options parse_options(int argc, char const *const *argv) {
    Options o;
    Backend_options_given given;
    /* getopt_long permutes the array of words, never the words themselves. */
    std::vector<char *> words;
    // Copies the pointers, so the reordering happens in this vector and the caller's argv keeps
    // its order.
    for (int i = 0; i < argc; ++i)
        words.push_back(const_cast<char *>(argv[i]));
    // Ends the array with a null as argv does. argc does not count it, and it has to be left out
    // again when the plain words are collected below.
    words.push_back(nullptr);

    optind = 0; /* a fresh scan, also when parse_options ran before */
    opterr = 0; /* the messages are ours */
    for (;;) {
        // The colon that opens the option string makes getopt_long return ':' for a missing value
        // and '?' for other errors, so each gets its own message. A colon after a letter, as with
        // e and o, means that it takes a value.
        int const code = getopt_long(argc, words.data(), ":e:hqvo:df", long_options, nullptr);
        if (code == -1)
            break;
        switch (code) {
        case 'h':
            // Returns before later words are read and before the checks after the loop: --help
            // --nosuch shows the help, while --nosuch --help throws at the first word.
            o.mode = Options::Mode::HELP;
            return o;
        case VERSION:
            o.mode = Options::Mode::VERSION;
            return o;
        case 'q':
            o.quiet = true;
            break;
        case 'v':
            o.verbose = true;
            break;
        case 'e':
            o.commands.emplace_back(optarg);
            break;
        case 'o':
            // The comma goes only between entries: -o ro -o allow_other becomes "ro,allow_other".
            o.fuse_options.append(o.fuse_options.empty() ? "" : ",").append(optarg);
            break;
        case 'd':
            o.fuse_debug = true;
            break;
        case 'f':
            o.foreground = true;
            break;
        case CONFIG:
            o.config_file = optarg;
            break;
        case CONFIG_TEXT:
            o.config_text = optarg;
            break;
        case PLUGIN_DIR:
            o.plugin_dirs.emplace_back(optarg);
            break;
        case BACKEND:
            o.backend = optarg;
            break;
        case USB_DEVICE:
            o.backend_settings.usb_device = usb_device_of(optarg);
            given.usb_device = true;
            break;
        case DEVICE_DELAY:
            o.backend_settings.device_delay =
                std::chrono::milliseconds(option_number(code, optarg, MAX_MS));
            given.device_delay = true;
            break;
        case IO_INTERVAL:
            o.backend_settings.io_interval =
                std::chrono::milliseconds(option_number(code, optarg, MAX_MS));
            given.io_interval = true;
            break;
        case IO_EVENTS:
            o.backend_settings.io_events =
                static_cast<unsigned>(option_number(code, optarg, MAX_IO_EVENTS));
            given.io_events = true;
            break;
        case IO_FLOOD:
            o.backend_settings.io_flood = true;
            given.io_flood = true;
            break;
        case STOP_ON_ERROR:
            o.stop_on_error = true;
            break;
        case SAMPLES:
            o.samples = optarg;
            break;
        case LIST:
            o.check.list = true;
            break;
        case ONLY:
            o.check.only = optarg;
            break;
        case FAIL_ALLOC: {
            std::string_view const text(optarg);
            std::size_t const colon = text.find(':');
            // Only the presence of a colon is tested here. "3:ram" is split into "3" and "ram",
            // and both go to fail_alloc_of.
            if (colon == std::string_view::npos)
                throw Usage_error("--fail-alloc takes N:ram or N:caps");
            o.fail_alloc = fail_alloc_of(std::string(text.substr(0, colon)),
                                         std::string(text.substr(colon + 1)));
            break;
        }
        case POLL_US:
            o.poll_max = std::chrono::microseconds(option_number(code, optarg, MAX_POLL_US));
            break;
        case ':':
            // optopt holds the code of the option left without its value, so a final -e is named
            // "-e" and a final --config "--config".
            throw Usage_error(option_name(optopt) + " needs a value");
        default:
            // After an unknown long option optind already stands behind it, so the word before is
            // the one to quote. It is taken from words and not from argv, whose order may differ
            // by now. For a short option optind may not have moved on yet, but refusal then goes
            // by the code alone.
            throw Usage_error(refusal(words[optind - 1], optopt));
        }
    }

    if (o.config_file && o.config_text)
        throw Usage_error("--config and --config-text exclude each other");
    // The scan has moved the plain words behind the options, and optind is the index of the first:
    // "vfs-host demo --quiet" has become "vfs-host --quiet demo" with optind 2, which gives just
    // "demo". This call sets the mode, so it must come before the tests below that read it.
    take_positional(o, std::vector<std::string>(words.begin() + optind, words.end() - 1));
    check_backend_options(o, given);
    if (o.mode != Options::Mode::MOUNT && (!o.fuse_options.empty() || o.fuse_debug || o.foreground))
        throw Usage_error("-o, -d and -f are options of the mount mode");
    // check.plugin needs no test, as take_positional sets it in the check mode alone.
    if (o.mode != Options::Mode::CHECK && (o.check.list || o.check.only))
        throw Usage_error("--list and --only are options of the check mode");
    if (o.mode == Options::Mode::CHECK && o.fail_alloc)
        throw Usage_error("check fails the allocations itself: no --fail-alloc");
    // quiet has no such test and is accepted in every mode.
    if (o.mode != Options::Mode::MONITOR && o.verbose)
        throw Usage_error("-v is an option of the monitor");
    return o;
}

// Splices the command list and the limits into fixed text, so those follow their constants; the
// shift by 20 turns bytes into whole MiB. The option list and its defaults are typed by hand and
// have to be changed together with long_options and the switch in parse_options. A closing
// parenthesis directly followed by a double quote would end a raw string early, so the text must
// not contain that pair.
std::string help_text() {
    return R"(Usage: vfs-host [OPTIONS] [SCRIPT]
       vfs-host [OPTIONS] demo
       vfs-host [OPTIONS] mount MOUNTPOINT
       vfs-host [OPTIONS] monitor
       vfs-host [OPTIONS] check [NAME]

Loads the VFS plug-ins a configuration names into a hosted component and
drives them with commands: from SCRIPT ('-': standard input), from -e, or
typed at a prompt. The mount mode serves them as a Linux file system at
MOUNTPOINT (FUSE) until it is unmounted or SIGINT/SIGTERM/SIGHUP arrives:
one file system is the mount's root, several are its directories fs0, fs1, ...;
a command line written to the file .control at the mount's root runs as at
the prompt, and reading the same open file gives what it printed (commands
that wait or end the run, and use, are refused there). The monitor opens
the file and prints, with a timestamp, each USB device arrival and departure,
and each time the file turns read-ready the event handling with the transfers
it completed, until SIGINT/SIGTERM/SIGHUP arrives or standard output cannot
be written.

The check mode puts each file system of the configuration (or of the one
plug-in NAME, as <NAME/>) through the interface's contracts: consistent
answers over generated paths, handles in each mode, and every allocation of
creating, opening, reading a directory and closing failing in turn. It prints
a table of checks, cases and failures, writes it with a vfs-host script that
reproduces each failure to the folder vfs-host-check, and exits 1 when a check
failed.

Options:
  --config FILE        configuration: a <vfs> node whose children name plug-ins
                       (<libusb name="usb0"/> loads vfs_libusb.lib.so)
  --config-text XML    the configuration given inline
                       (default: <vfs><libusb/></vfs>)
  -e COMMANDS          run COMMANDS (separated by ';' or new lines); repeatable
  --plugin-dir DIR     look for plug-ins and backends in DIR first; repeatable
  --backend NAME       USB backend: sim (default) or linux
  --usb-device VID:PID linux backend: the device to use (default: the first);
                       BUS:DEVICE (1 to 3 decimal digits each, as lsusb
                       -s takes them) picks it by where it sits
  --device-delay MS    sim backend: the device is plugged MS after the first
                       open (0)
  --io-interval MS     sim backend: an I/O event every MS milliseconds ...
  --io-events N        ... this many times after each plug (give both)
  --io-flood           sim backend: I/O events back to back, without end,
                       from the first plug on (in place of the rhythm)
  --stop-on-error      a SCRIPT or -e run stops at the first USB command that
                       fails (exit status 1)
  --samples FILE       demo: every signal-to-ready latency to FILE, as CSV
  --poll-us MAX        a wait polls for a signal up to MAX microseconds before
                       it blocks, adapting below that (default 1000; 0: never)
  --fail-alloc N:KIND  fail the Nth allocation from the start, before the file
                       systems are created; KIND is ram or caps
  --list               check mode: name the checks and what they try
  --only CHECK         check mode: run this check only
  -o OPTIONS           mount mode: FUSE mount options (allow_other, ro, ...)
  -d                   mount mode: FUSE's debugging output on standard error
  -f                   mount mode: in the foreground, as the mount always runs
  -v, --verbose        monitor: show every event handling, also those that
                       completed nothing (else counted, a line a second)
  -q, --quiet          leave out the log's plain lines; warnings and errors stay
  -h, --help           show this text
  --version            show the version

Commands (one a line, '#' starts a comment, "..." quotes a word):
)" + commands_help() +
           R"(
Between two commands vfs-host serves the signals pending at the entrypoint.
At the prompt, Tab completes commands, handles, outstanding transfers and the
file system's paths, Ctrl-C abandons the line or ends the running command,
and the history is kept in $XDG_STATE_HOME/vfs-host/history
(~/.local/state/vfs-host/history), the last )" +
           std::to_string(MAX_HISTORY_LINES) +
           R"( lines, without
a line equal to the one before or one that begins with a space. In a SCRIPT
or -e run Ctrl-C ends the run. Inputs are bounded: a configuration file
at )" + std::to_string(MAX_CONFIG_BYTES >> 20) +
           " MiB, a script line at " + std::to_string(MAX_SCRIPT_LINE) + R"( bytes.

Environment:
  VFS_HOST_PLUGIN_PATH colon-separated folders searched for plug-ins
                       (vfs_NAME.lib.so) and backends after the --plugin-dir
                       folders and before those beside the executable
  XDG_STATE_HOME       where the prompt keeps its history

Exit status: 0 success; 1 a plug-in, backend, configuration or script could
not be found, loaded or read, a file system could not be created, the mount
failed, the monitor could not open the file, standard output could not be
written, the heap or the capabilities were not as before at the end, a check
failed, a USB command of a SCRIPT or -e run failed (refused, not submitted, or
a transfer that did not complete, but for the CANCELLED of one the user
cancelled), or in the demo a round timed out while the rhythm still owed events
or a transfer did not complete; 2 a usage error; 130 a SCRIPT or -e run ended
by Ctrl-C (SIGINT).
)";
}
