#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <backend_control.h>
#include <hosted/entrypoint.h>

#include "commands/fail_alloc.h"

/* What vfs-host was asked to do, from its command line. */
struct Options {
    enum class Mode { SCRIPT, DEMO, MOUNT, MONITOR, CHECK, HELP, VERSION };

    Mode mode = Mode::SCRIPT;

    /* The configuration: a file, or text given inline; neither: the default. */
    std::optional<std::string> config_file;
    std::optional<std::string> config_text;

    /* Commands from -e, in order; a script file; or neither: standard input. */
    std::vector<std::string> commands;
    std::optional<std::string> script;

    /* The directory the mount mode serves the file systems at. */
    std::string mount_point;

    /* The mount mode's FUSE options: -o OPTIONS (comma-separated, joined) and -d. */
    std::string fuse_options;
    bool fuse_debug = false;
    /* -f, which FUSE programs take: the mount runs in the foreground anyway. */
    bool foreground = false;

    /* The check mode: the one plug-in to check (none: the configuration's), --list, --only. */
    struct Check {
        std::optional<std::string> plugin;
        bool list = false;
        std::optional<std::string> only;
    } check;

    /* --fail-alloc: an allocation made to fail from the start, before the file systems exist. */
    std::optional<Fail_alloc> fail_alloc;

    std::vector<std::string> plugin_dirs;
    std::string backend = "sim";
    /* Leave out the log's messages below the warning level. */
    bool quiet = false;
    /* -v, the monitor: every event handling, also those that completed nothing. */
    bool verbose = false;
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

/*
 * Parses argv as GNU programs do (getopt_long: `--backend=sim`, `-eCMD`, `--`
 * ends the options); throws Usage_error on anything it does not understand
 * and on options that cannot take effect together.
 */
Options parse_options(int argc, char const *const *argv);

/* The text of --help. */
std::string help_text();
