#include <string_view>

#include "base/limits.h"
#include "base/usage_error.h"
#include "cli/options.h"
#include "commands/command_words.h"

namespace {

using Mode = Options::Mode;

/* The most rhythmic I/O events. */
constexpr std::uint64_t MAX_IO_EVENTS = 1000000;
/* The longest poll window before a wait blocks, in microseconds (a second). */
constexpr std::uint64_t MAX_POLL_US = 1000000;

/* What the options of one mode are told outside it, each the same. */
constexpr std::string_view NOT_IN_DEMO = "demo mounts the default configuration: no --config";
constexpr std::string_view MOUNT_ONLY = "-o, -d and -f are options of the mount mode";
constexpr std::string_view CHECK_ONLY =
    "--list, --only, --time-limit and --ram-quota are options of the check mode";
/* The longest time limit of a check's step (a day), and the largest RAM quota (a TiB). */
constexpr std::uint64_t MAX_TIME_LIMIT_S = 24 * 60 * 60;
constexpr std::uint64_t MAX_RAM_QUOTA_MIB = 1 << 20;

std::chrono::milliseconds milliseconds(std::string const &spelled, char const *value) {
    return std::chrono::milliseconds(parse_number(value, spelled.c_str(), LONGEST_MS));
}

/*
 * "VID:PID", one to four hexadecimal digits on each side of the colon, or
 * "BUS:DEVICE", one to three decimal digits each, which that form holds too:
 * the linux backend tells them apart. Checked here so that a mistyped device
 * is a usage error, not an open that fails later.
 */
std::string usb_device_of(std::string const &spelled, std::string_view text) {
    auto const digits = [](std::string_view part, std::size_t most, char const *set) {
        return !part.empty() && part.size() <= most &&
               part.find_first_not_of(set) == std::string_view::npos;
    };
    std::size_t const colon = text.find(':');
    std::string_view const left = text.substr(0, colon);
    std::string_view const right =
        colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
    char const *const hex = "0123456789abcdefABCDEF";
    bool const id = digits(left, 4, hex) && digits(right, 4, hex);
    if (colon == std::string_view::npos || !id)
        throw Usage_error(spelled + ": '" + std::string(text) +
                          "' is not VID:PID (hexadecimal, e.g. 1d6b:0002) or BUS:DEVICE "
                          "(decimal, e.g. 001:002)");
    return std::string(text);
}

/* The command's own messages name the command's words: the option's name the option's form. */
Fail_alloc fail_alloc_option(std::string const &spelled, std::string_view text) {
    std::size_t const colon = text.find(':');
    if (colon != std::string_view::npos) {
        try {
            return fail_alloc_of(std::string(text.substr(0, colon)),
                                 std::string(text.substr(colon + 1)));
        } catch (Usage_error const &) {
        }
    }
    throw Usage_error(spelled + " takes N:ram or N:caps, N from 1 to 1000000, not '" +
                      std::string(text) + "'");
}

} // namespace

std::span<Option const> option_table() {
    using S = std::string const &;
    static Option const table[] = {
        {.name = "config",
         .argument = "FILE",
         .help = "configuration: a <vfs> node whose children name plug-ins\n"
                 "(<libusb name=\"usb0\"/> loads vfs_libusb.lib.so)",
         .take = [](Options &o, S, char const *v) { o.config_file = v; },
         .modes = EVERY_MODE & ~mode_bit(Mode::DEMO),
         .outside = NOT_IN_DEMO},
        {.name = "config-text",
         .argument = "XML",
         .help = "the configuration given inline\n(default: " + std::string(default_config) + ")",
         .take = [](Options &o, S, char const *v) { o.config_text = v; },
         .modes = EVERY_MODE & ~mode_bit(Mode::DEMO),
         .outside = NOT_IN_DEMO},
        {.letter = 'e',
         .argument = "COMMANDS",
         .help = "run COMMANDS (separated by ';' or new lines); repeatable",
         .take = [](Options &o, S, char const *v) { o.commands.emplace_back(v); }},
        {.name = "plugin-dir",
         .argument = "DIR",
         .help = "look for plug-ins and backends in DIR first; repeatable",
         .take = [](Options &o, S, char const *v) { o.plugin_dirs.emplace_back(v); }},
        {.name = "backend",
         .argument = "NAME",
         .help = "USB backend: " + backend_names(" or ", " (default)"),
         .take = [](Options &o, S, char const *v) { o.backend = v; }},
        {.name = "usb-device",
         .argument = "VID:PID",
         .help = "linux backend: the device to use (default: the first);\n"
                 "BUS:DEVICE (1 to 3 decimal digits each, as lsusb\n"
                 "-s takes them) picks it by where it sits",
         .take = [](Options &o, S spelled,
                    char const *v) { o.backend_settings.usb_device = usb_device_of(spelled, v); },
         .device = Device::REAL},
        {.name = "device-delay",
         .argument = "MS",
         .help = "sim backend: the device is plugged MS after the first\nopen (" +
                 std::to_string(Backend_settings{}.device_delay.count()) + ")",
         .take = [](Options &o, S spelled,
                    char const *v) { o.backend_settings.device_delay = milliseconds(spelled, v); },
         .device = Device::SIMULATED},
        {.name = "io-interval",
         .argument = "MS",
         .help = "sim backend: an I/O event every MS milliseconds ...",
         .take = [](Options &o, S spelled,
                    char const *v) { o.backend_settings.io_interval = milliseconds(spelled, v); },
         .device = Device::SIMULATED},
        {.name = "io-events",
         .argument = "N",
         .help = "... this many times after each plug (give both)",
         .take =
             [](Options &o, S spelled, char const *v) {
                 o.backend_settings.io_events =
                     static_cast<unsigned>(parse_number(v, spelled.c_str(), MAX_IO_EVENTS));
             },
         .device = Device::SIMULATED},
        {.name = "io-flood",
         .help = "sim backend: I/O events back to back, without end,\n"
                 "from the first plug on (in place of the rhythm)",
         .take = [](Options &o, S, char const *) { o.backend_settings.io_flood = true; },
         .modes = EVERY_MODE & ~mode_bit(Mode::DEMO),
         .outside = "--io-flood never ends: the demo's rhythm does",
         .device = Device::SIMULATED},
        {.name = "stop-on-error",
         .help = "a SCRIPT or -e run stops at the first USB command that\nfails (exit status 1)",
         .take = [](Options &o, S, char const *) { o.stop_on_error = true; },
         .modes = mode_bit(Mode::SCRIPT),
         .outside = "--stop-on-error stops a script or -e run"},
        {.name = "samples",
         .argument = "FILE",
         .help = "demo: every signal-to-ready latency to FILE, as CSV",
         .take = [](Options &o, S, char const *v) { o.samples = v; },
         .modes = mode_bit(Mode::DEMO),
         .outside = "--samples writes the demo's latencies: it needs demo"},
        {.name = "poll-us",
         .argument = "MAX",
         .help = "a wait polls for a signal up to MAX microseconds before\n"
                 "it blocks, adapting below that (default " +
                 std::to_string(Hosted::Entrypoint::DEFAULT_POLL_MAX.count()) + "; 0: never)",
         .take =
             [](Options &o, S spelled, char const *v) {
                 o.poll_max =
                     std::chrono::microseconds(parse_number(v, spelled.c_str(), MAX_POLL_US));
             }},
        {.name = "fail-alloc",
         .argument = "N:KIND",
         .help = "fail the Nth allocation from the start, before the file\n"
                 "systems are created; KIND is ram or caps",
         .take = [](Options &o, S spelled,
                    char const *v) { o.fail_alloc = fail_alloc_option(spelled, v); },
         .modes = EVERY_MODE & ~mode_bit(Mode::CHECK),
         .outside = "check fails the allocations itself: no --fail-alloc"},
        {.name = "list",
         .help = "check mode: name the checks and what they try",
         .take = [](Options &o, S, char const *) { o.check.list = true; },
         .modes = mode_bit(Mode::CHECK),
         .outside = CHECK_ONLY},
        {.name = "only",
         .argument = "CHECK",
         .help = "check mode: run this check only",
         .take = [](Options &o, S, char const *v) { o.check.only = v; },
         .modes = mode_bit(Mode::CHECK),
         .outside = CHECK_ONLY},
        {.name = "time-limit",
         .argument = "S",
         .help = "check mode: the longest a step of a check may take\n(default " +
                 std::to_string(DEFAULT_TIME_LIMIT_S) + " s)",
         .take =
             [](Options &o, S spelled, char const *v) {
                 o.check.time_limit_s =
                     static_cast<unsigned>(parse_number(v, spelled.c_str(), MAX_TIME_LIMIT_S));
                 if (o.check.time_limit_s == 0)
                     throw Usage_error(spelled + " is at least 1");
             },
         .modes = mode_bit(Mode::CHECK),
         .outside = CHECK_ONLY},
        {.name = "ram-quota",
         .argument = "MIB",
         .help = "check mode: the RAM quota of the heap the plug-in\nallocates from (default " +
                 std::to_string(DEFAULT_RAM_QUOTA_MIB) + " MiB)",
         .take =
             [](Options &o, S spelled, char const *v) {
                 o.check.ram_quota_mib =
                     static_cast<unsigned>(parse_number(v, spelled.c_str(), MAX_RAM_QUOTA_MIB));
             },
         .modes = mode_bit(Mode::CHECK),
         .outside = CHECK_ONLY},
        {.letter = 'o',
         .argument = "OPTIONS",
         .help = "mount mode: FUSE mount options (allow_other, ro, ...)",
         .take =
             [](Options &o, S spelled, char const *v) {
                 if (std::string_view(v).find_first_of(" \t") != std::string_view::npos)
                     throw Usage_error(spelled +
                                       ": mount options are separated by commas, not spaces");
                 o.fuse_options.append(o.fuse_options.empty() ? "" : ",").append(v);
             },
         .modes = mode_bit(Mode::MOUNT),
         .outside = MOUNT_ONLY},
        {.letter = 'd',
         .help = "mount mode: FUSE's debugging output on standard error",
         .take = [](Options &o, S, char const *) { o.fuse_debug = true; },
         .modes = mode_bit(Mode::MOUNT),
         .outside = MOUNT_ONLY},
        {.letter = 'f',
         .help = "mount mode: in the foreground, as the mount always runs",
         .take = [](Options &o, S, char const *) { o.foreground = true; },
         .modes = mode_bit(Mode::MOUNT),
         .outside = MOUNT_ONLY},
        {.name = "verbose",
         .letter = 'v',
         .help = "monitor: show every event handling, also those that\n"
                 "completed nothing (else counted, a line a second)",
         .take = [](Options &o, S, char const *) { o.verbose = true; },
         .modes = mode_bit(Mode::MONITOR),
         .outside = "-v is an option of the monitor"},
        {.name = "quiet",
         .letter = 'q',
         .help = "leave out the log's plain lines; warnings and errors stay",
         .take = [](Options &o, S, char const *) { o.quiet = true; }},
        {.name = "help",
         .letter = 'h',
         .help = "show this text",
         .take = [](Options &o, S, char const *) { o.mode = Mode::HELP; }},
        {.name = "version",
         .help = "show the version",
         .take = [](Options &o, S, char const *) { o.mode = Mode::VERSION; }},
    };
    return table;
}
