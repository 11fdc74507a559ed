#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <backend_control.h>
#include <hosted/entrypoint.h>

#include "base/backends.h"
#include "check/check_mode.h"
#include "commands/fail_alloc.h"

/* What vfs-host was asked to do, from its command line. */
struct Options {
    enum class Mode { SCRIPT, DEMO, MOUNT, MONITOR, CHECK, CONTROL, HELP, VERSION };

    Mode mode = Mode::SCRIPT;

    /* The configuration: a file, or text given inline; neither: the default. */
    std::optional<std::string> config_file;
    std::optional<std::string> config_text;

    /* Commands from -e, in order; a script file; or neither: standard input. */
    std::vector<std::string> commands;
    std::optional<std::string> script;

    /* The directory the mount mode serves the file systems at. */
    std::string mount_point;

    /* The control client: the lines it sends to the mount's control file; none: standard input. */
    std::vector<std::string> control_lines;

    /* The mount mode's FUSE options: -o OPTIONS (comma-separated, joined) and -d. */
    std::string fuse_options;
    bool fuse_debug = false;
    /* -f, which FUSE programs take: the mount runs in the foreground anyway. */
    bool foreground = false;

    /* The check mode's request. */
    Check_request check;

    /* --fail-alloc: an allocation made to fail from the start, before the file systems exist. */
    std::optional<Fail_alloc> fail_alloc;

    std::vector<std::string> plugin_dirs;
    std::string backend{default_backend()};
    /* Leave out the log's messages below the warning level. */
    bool quiet = false;
    /* -v, the monitor: every event handling, also those that completed nothing. */
    bool verbose = false;
    /* With the demo on a simulated device, the rhythm is the demo's where none is given. */
    Backend_settings backend_settings;

    /* A script or -e run stops at the first USB command that fails. */
    bool stop_on_error = false;

    /* The demo: where every latency goes as CSV. */
    std::optional<std::string> samples;

    /* The longest the entrypoint polls for a signal before it blocks; zero: never. */
    std::chrono::microseconds poll_max = Hosted::Entrypoint::DEFAULT_POLL_MAX;
};

/* The configuration used without --config or --config-text. */
inline constexpr char const *default_config = "<vfs><libusb/></vfs>";

/* A set of modes, a bit each. */
using Modes = unsigned;

constexpr Modes mode_bit(Options::Mode m) {
    return 1u << static_cast<unsigned>(m);
}

/* The modes that run the file systems: all but --help and --version. */
constexpr Modes EVERY_MODE = mode_bit(Options::Mode::SCRIPT) | mode_bit(Options::Mode::DEMO) |
                             mode_bit(Options::Mode::MOUNT) | mode_bit(Options::Mode::MONITOR) |
                             mode_bit(Options::Mode::CHECK);

class Host_env;
class Mounts;
class Session;

/* What a mode runs with: the options and the file systems mounted for it. */
struct Mode_run {
    Options const &options;
    Session &session;
    Host_env &env;
    Mounts const &mounts;
    Backend_control &backend;
};

/*
 * One way vfs-host runs, as its usage line writes it: `vfs-host [OPTIONS]
 * WORD ARGUMENT`. The script mode has no word; its argument is optional.
 */
struct Mode_entry {
    Options::Mode mode;
    std::string_view word; /* "mount"; "" for the script mode */
    /*
     * "MOUNTPOINT", "[NAME]" for an optional one, "" for none; "MOUNTPOINT
     * [LINE...]" for one and any number after it, each taken in order.
     */
    std::string_view argument;
    /* The usage error for -e with this mode (for the script mode: with a SCRIPT). */
    std::string_view with_commands;
    /* Takes the argument; null for a mode without one. */
    void (*take)(Options &, std::string const &argument);
    /*
     * Runs the mode on the file systems mounted; returns the exit status.
     * Null for the check mode, which mounts its own (run_check), and for
     * the control client, which mounts nothing (run_control_client).
     */
    int (*run)(Mode_run const &);
    /* The mode stops on signals of its own (SIGINT, SIGTERM, SIGHUP), not on Ctrl-C's. */
    bool stops_itself = false;
};

/* The modes, in the order the usage lists them. */
std::span<Mode_entry const> mode_table();

/* The entry of `mode`, one that runs (not --help or --version). */
Mode_entry const &mode_entry(Options::Mode mode);

/* The device an option drives, where it drives one kind only. */
enum class Device { ANY, SIMULATED, REAL };

/*
 * One option of vfs-host's command line, from which getopt_long's arrays,
 * its line in --help (and so the manual page and the completion, which read
 * the help) and the usage errors for it come.
 */
struct Option {
    /*
     * Takes the option's value (null for an option that takes none) into the
     * options; `spelled` is the option as messages name it. Throws Usage_error
     * for a value it cannot take.
     */
    using Take = void (*)(Options &, std::string const &spelled, char const *value);

    std::string_view name = {};     /* the long form without "--"; "" where there is none */
    char letter = 0;                /* the short form; 0 where there is none */
    std::string_view argument = {}; /* what the value is, as the help names it; "" for none */
    std::string help;               /* what it does; a line end continues it below */
    Take take = nullptr;
    Modes modes = EVERY_MODE;      /* where it takes effect */
    std::string_view outside = {}; /* the usage error when it is given in another mode */
    Device device = Device::ANY;   /* refused with a backend of the other kind */

    /* "--config", or "-e" for an option that has no long form. */
    std::string spelled() const;
};

/* vfs-host's options, in the order --help lists them. */
std::span<Option const> option_table();

/*
 * Parses argv as GNU programs do (getopt_long: `--backend=sim`, `-eCMD`, `--`
 * ends the options) with the options of `table`; throws Usage_error on
 * anything it does not understand and on options that cannot take effect
 * together or in the mode given. In the demo on a simulated device, the
 * rhythm left out is the demo's (demo_settings).
 */
Options parse_options(int argc, char const *const *argv,
                      std::span<Option const> table = option_table());

/* The text of --help, with the options of `table`. */
std::string help_text(std::span<Option const> table = option_table());
