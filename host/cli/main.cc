#include <cerrno>
#include <cstring>
#include <hosted/capabilities.h>
#include <hosted/log.h>
#include <iostream>
#include <memory>
#include <optional>
#include <unistd.h>

#include "base/configuration.h"
#include "base/exception_name.h"
#include "base/stop_signals.h"
#include "base/usage_error.h"
#include "check/check_mode.h"
#include "check/footprint.h"
#include "cli/checked_stdout.h"
#include "cli/options.h"
#include "cli/script_input.h"
#include "cli/script_runner.h"
#include "commands/command_words.h"
#include "commands/session.h"
#include "modes/control_client.h"
#include "modes/demo.h"
#include "modes/monitor.h"
#include "mount/leak_check.h"
#include "mount/mount_mode.h"
#include "plugins/binary_interface_check.h"
#include "plugins/host_env.h"
#include "plugins/mounts.h"
#include "plugins/shared_library.h"

namespace {

/* The exit status of a run that Ctrl-C ended, as a shell reports one SIGINT ended. */
constexpr int INTERRUPTED = 128 + SIGINT;

bool is_backend_name(std::string const &name) {
    return !name.empty() &&
           name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string::npos;
}

/*
 * The configuration's text, checked: a text the loader cannot use gives one
 * error naming line and column; one it can use that is not well-formed XML
 * gives a warning.
 */
std::string configuration_text(Options const &o) {
    std::string text = o.check.plugin ? check_config(*o.check.plugin) : default_config;
    if (o.config_file)
        text = read_config_file(*o.config_file);
    else if (o.config_text)
        text = *o.config_text;
    return text;
}

int host_main(Options o) {
    /* A client of a mount's control file loads nothing. */
    if (o.mode == Options::Mode::CONTROL)
        return run_control_client(o.mount_point, o.control_lines, std::cout, std::cerr);
    Hosted::quiet_log(o.quiet);
    std::vector<std::string> const dirs = search_dirs(o.plugin_dirs);

    if (!is_backend_name(o.backend))
        throw Usage_error("no backend called '" + o.backend + "' (" + backend_names(" or ") + ")");
    Shared_library const backend_library(
        find_library("liborbeln_backend_" + o.backend + ".so", dirs), true);
    using Control_fn = Backend_control &();
    Backend_control &backend =
        reinterpret_cast<Control_fn *>(backend_library.symbol("orbeln_usb_backend_control"))();
    backend.configure(o.backend_settings);

    std::string text = configuration_text(o);
    std::string const warning = xml_well_formedness_warning(text);
    Configuration const config(std::move(text));
    if (!warning.empty())
        std::cerr << "vfs-host: warning: " << warning << std::endl;

    Mode_entry const &mode = mode_entry(o.mode);
    if (!mode.run)
        return run_check({o.check, config, dirs, o.plugin_dirs, backend, o.backend}, std::cout);

    Host_env env;
    env.entrypoint().poll_max(o.poll_max);
    /* What the run must leave as it found it: the dispatchers and capabilities there are now. */
    std::size_t const managed = env.entrypoint().managed();
    std::size_t const capabilities = Hosted::live_capabilities();
    /*
     * Blocked from here on, before the backend starts a thread: Ctrl-C ends
     * what runs, but for a mode that stops on signals of its own.
     */
    std::optional<Stop_signals> interrupt;
    if (!mode.stops_itself) {
        interrupt.emplace(env.entrypoint(), std::initializer_list<int>{SIGINT});
        interrupt->interrupting(true);
    }
    int status = 0;
    {
        std::optional<Mounts> mounts;
        if (o.fail_alloc)
            env.heap().fail_nth(o.fail_alloc->n, o.fail_alloc->fault);
        try {
            mounts.emplace(config, dirs, env, env.heap());
        } catch (Load_error const &) {
            throw;
        } catch (...) {
            std::cerr << "vfs-host: creating a file system failed: exception "
                      << exception_name(std::current_exception()) << std::endl;
            backend.shutdown();
            if (std::string const leak = leak_report(env.heap()); !leak.empty())
                std::cerr << "vfs-host: " << leak << std::endl;
            return 1;
        }
        Session session(env, *mounts, backend, std::cout);
        /*
         * However the run ends, the handles are closed and the backend ends
         * what it still has in flight while the session can hear of it.
         */
        struct Closing {
            Session &session;
            Backend_control &backend;
            ~Closing() {
                session.close_all();
                backend.shutdown();
            }
        } const closing{session, backend};
        try {
            status = mode.run({o, session, env, *mounts, backend});
        } catch (Stop_signals::Stopped const &) {
            std::cout.flush();
            std::cerr << "vfs-host: interrupted" << std::endl;
            status = INTERRUPTED;
        }
    }
    if (std::string const leak = leak_report(env.heap()); !leak.empty()) {
        std::cerr << "vfs-host: " << leak << std::endl;
        return 1;
    }
    Footprint const left{0, 0, env.entrypoint().managed(), Hosted::live_capabilities()};
    if (std::string const change = footprint_change({0, 0, managed, capabilities}, left);
        !change.empty()) {
        std::cerr << "vfs-host: the run leaves " << change << std::endl;
        return 1;
    }
    return status;
}

int vfs_host(int argc, char **argv) {
    Options o;
    try {
        o = parse_options(argc, argv);
    } catch (Usage_error const &e) {
        std::cerr << "vfs-host: " << e.what() << "\nTry 'vfs-host --help'." << std::endl;
        return 2;
    }
    if (o.mode == Options::Mode::HELP) {
        std::cout << help_text();
        return 0;
    }
    if (o.mode == Options::Mode::VERSION) {
        std::cout << "vfs-host " VFS_HOST_VERSION ", plug-in binary interface "
                  << stamp_text(Vfs::BINARY_INTERFACE_STAMP) << "\n";
        return 0;
    }
    try {
        return host_main(std::move(o));
    } catch (Usage_error const &e) {
        std::cerr << "vfs-host: " << e.what() << std::endl;
        return 2;
    } catch (std::exception const &e) {
        std::cerr << "vfs-host: " << e.what() << std::endl;
        return 1;
    }
}

} // namespace

/* A failed write to standard output makes the exit status 1, as in coreutils. */
int main(int argc, char **argv) {
    Checked_stdout out;
    int const status = vfs_host(argc, argv);
    if (int const error = out.finish()) {
        std::cerr << "vfs-host: write error on standard output: " << std::strerror(error)
                  << std::endl;
        return 1;
    }
    return status;
}
