/*
 * Turns the command line into one run and its exit status. main answers help and version itself
 * and maps exceptions to statuses, 2 for usage errors and 1 for other standard exceptions.
 * host_main does the setup in a fixed order: backend, configuration, environment, mounts, session.
 * run then picks the mode, and scope ends undo the setup in reverse.
 */
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <unistd.h>

#include "command_words.h"
#include "configuration.h"
#include "demo.h"
#include "exception_name.h"
#include "host_env.h"
#include "leak_check.h"
#include "monitor.h"
#include "mount_mode.h"
#include "mounts.h"
#include "options.h"
#include "script_runner.h"
#include "session.h"
#include "shared_library.h"
#include "usage_error.h"

namespace {

// The name becomes part of a library file name, so an empty one or one with a slash, dot or
// capital is turned down before the search.
bool is_backend_name(std::string const &name) {
    return !name.empty() &&
           name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string::npos;
}

/* Runs what the options ask for on the mounted file systems; returns the exit status. */
int run(Options const &o, Session &session, Host_env &env, Mounts const &mounts,
        Backend_control &backend) {
    if (o.mode == Options::Mode::MOUNT)
        return run_mount(o.mount_point, env, mounts, backend);
    if (o.mode == Options::Mode::MONITOR)
        return run_monitor(env, mounts, backend, std::cout);
    if (o.mode == Options::Mode::DEMO)
        return run_demo(session, o.backend_settings, std::cout);
    if (!o.commands.empty()) {
        for (std::size_t i = 0; i < o.commands.size(); ++i) {
            // Two -e options are named "-e#1" and "-e#2"; a lone one stays "-e".
            std::string const source = o.commands.size() > 1 ? "-e#" + std::to_string(i + 1) : "-e";
            // The first nonzero status ends the run, and later commands are not started.
            if (int const status = run_lines(session, split_commands(o.commands[i]), source))
                return status;
        }
        return 0;
    }
    if (o.script) {
        std::ifstream in(*o.script);
        if (!in)
            throw Config_error("cannot read the script " + *o.script);
        return run_stream(session, in, *o.script);
    }
    if (isatty(STDIN_FILENO))
        return run_prompt(session, env.entrypoint());
    return run_stream(session, std::cin, "stdin");
}

int host_main(Options o) {
    std::vector<std::string> const dirs = search_dirs(o.plugin_dirs);

    if (!is_backend_name(o.backend))
        throw Usage_error("no backend called '" + o.backend + "' (sim or linux)");
    // Declared ahead of the mounts and the session, so it is destroyed after them: `backend` is
    // obtained through a symbol of this library.
    Shared_library const backend_library(
        find_library("liborbeln_backend_" + o.backend + ".so", dirs), true);
    using Control_fn = Backend_control &();
    Backend_control &backend =
        reinterpret_cast<Control_fn *>(backend_library.symbol("orbeln_usb_backend_control"))();
    // Has to come before configure, which is handed the filled-in settings.
    if (o.mode == Options::Mode::DEMO)
        demo_settings(o.backend_settings);
    backend.configure(o.backend_settings);

    // A configuration file wins over text given as an option, and either replaces the default.
    std::string text = default_config;
    if (o.config_file)
        text = read_config_file(*o.config_file);
    else if (o.config_text)
        text = *o.config_text;
    // Only warns, and looks at the text before it is moved into the Configuration.
    if (std::string const warning = xml_well_formedness_warning(text); !warning.empty())
        std::cerr << "vfs-host: warning: " << warning << std::endl;
    Configuration const config(std::move(text));

    Host_env env;
    env.entrypoint().poll_max(o.poll_max);
    int status = 0;
    {
        // The optional lets construction fail inside the try while the mounts live on to the end
        // of this block, so they are gone before the leak check below.
        std::optional<Mounts> mounts;
        try {
            mounts.emplace(config, dirs, env, env.heap());
        } catch (Load_error const &) {
            // Passed on to the caller, so that the catch-all does not report it as a failed
            // creation.
            throw;
        } catch (...) {
            std::cerr << "vfs-host: creating a file system failed: exception "
                      << exception_name(std::current_exception()) << std::endl;
            backend.shutdown();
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
        status = run(o, session, env, *mounts, backend);
    }
    // A leak turns even a successful mount run into status 1.
    if (o.mode == Options::Mode::MOUNT) {
        if (std::string const leak = leak_report(env.heap()); !leak.empty()) {
            std::cerr << "vfs-host: " << leak << std::endl;
            return 1;
        }
    }
    return status;
}

} // namespace

int main(int argc, char **argv) {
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
        std::cout << "vfs-host " VFS_HOST_VERSION "\n";
        return 0;
    }
    try {
        // Usage errors found this late, such as a bad backend name, also give 2.
        return host_main(std::move(o));
    } catch (Usage_error const &e) {
        std::cerr << "vfs-host: " << e.what() << std::endl;
        return 2;
    } catch (std::exception const &e) {
        std::cerr << "vfs-host: " << e.what() << std::endl;
        return 1;
    }
}
