#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <backend_control.h>

#include "base/configuration.h"
#include "check/check_process.h"

/*
 * What `vfs-host check` is asked for: the plug-in to check (none: the
 * configuration's), --list, --only, and the limits of each check's child
 * process (--time-limit, --ram-quota).
 */
struct Check_request {
    std::optional<std::string> plugin;
    bool list = false;
    std::optional<std::string> only;
    unsigned time_limit_s = DEFAULT_TIME_LIMIT_S;
    unsigned ram_quota_mib = DEFAULT_RAM_QUOTA_MIB;
};

/* What `vfs-host check` works with, from the command line and the loaded backend. */
struct Check_setup {
    Check_request const &request;
    Configuration const &config;
    /* Where plug-ins are searched, and the --plugin-dir folders as given. */
    std::vector<std::string> const &dirs;
    std::vector<std::string> const &plugin_dirs;
    Backend_control &backend;
    std::string const &backend_name;
};

/*
 * Runs the checks on a file system of each plug-in node of the
 * configuration (those of type `request.plugin` where it is given), prints
 * the table of checks, cases and failures, and writes it to the folder
 * vfs-host-check with a script that reproduces each failure. Returns 1 when
 * a check failed, else 0. Throws Usage_error for an unknown check and
 * Load_error for a plug-in that cannot be loaded.
 */
int run_check(Check_setup const &setup, std::ostream &out);

/* The configuration `vfs-host check NAME` uses without --config: the one node <NAME/>. */
inline std::string check_config(std::string const &plugin) {
    return "<vfs><" + plugin + "/></vfs>";
}
