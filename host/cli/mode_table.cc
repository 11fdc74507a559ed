#include <iostream>
#include <stdexcept>
#include <unistd.h>

#include "base/stop_signals.h"
#include "cli/options.h"
#include "cli/script_runner.h"
#include "commands/session.h"
#include "modes/demo.h"
#include "modes/monitor.h"
#include "mount/mount_mode.h"
#include "plugins/host_env.h"

namespace {

using Mode = Options::Mode;

/* The commands of -e, of a SCRIPT, of standard input or typed at the prompt. */
int run_commands(Mode_run const &r) {
    Options const &o = r.options;
    if (!o.commands.empty()) {
        for (std::size_t i = 0; i < o.commands.size(); ++i) {
            std::string const source = o.commands.size() > 1 ? "-e#" + std::to_string(i + 1) : "-e";
            if (std::optional<int> const end =
                    run_lines(r.session, o.commands[i], source, o.stop_on_error))
                return *end;
        }
        return 0;
    }
    if (o.script && *o.script != "-") {
        int const fd = open_script(*o.script);
        struct Closing {
            int fd;
            ~Closing() { close(fd); }
        } const closing{fd};
        Script_input in(fd, *o.script, r.env.entrypoint());
        return run_script(r.session, in, o.stop_on_error);
    }
    if (!o.script && isatty(STDIN_FILENO))
        return run_prompt(r.session, r.env.entrypoint());
    Script_input in(STDIN_FILENO, "stdin", r.env.entrypoint());
    return run_script(r.session, in, o.stop_on_error);
}

/*
 * Runs `run`, then cancels the transfers it left outstanding and prints how
 * they end; an interrupt (Stop_signals::Stopped) that ends `run` ends it the
 * same way before it passes on.
 */
template <typename RUN>
int then_leave(Mode_run const &r, RUN const &run) {
    int status = 0;
    try {
        status = run();
    } catch (Stop_signals::Stopped const &) {
        r.session.leave();
        throw;
    }
    r.session.leave();
    return status;
}

/*
 * The commands, then the transfers they left outstanding cancelled. A USB
 * command that failed fails a script or -e run that went on to its end; at
 * the prompt its line was the answer.
 */
int run_script_mode(Mode_run const &r) {
    int const status = then_leave(r, [&r] { return run_commands(r); });
    Options const &o = r.options;
    bool const prompt = o.commands.empty() && !o.script && isatty(STDIN_FILENO);
    return !prompt && status == 0 && r.session.usb().failures() > 0 ? 1 : status;
}

int run_demo_mode(Mode_run const &r) {
    Options const &o = r.options;
    return then_leave(r, [&] {
        return run_demo(r.session, r.backend,
                        {o.backend, o.backend_settings, isatty(STDOUT_FILENO) == 1, o.samples},
                        std::cout);
    });
}

} // namespace

std::span<Mode_entry const> mode_table() {
    static constexpr Mode_entry table[] = {
        {Mode::SCRIPT, "", "[SCRIPT]", "a SCRIPT and -e exclude each other",
         [](Options &o, std::string const &a) { o.script = a; }, run_script_mode},
        {Mode::DEMO, "demo", "", "demo runs its own commands: no -e", nullptr, run_demo_mode},
        {Mode::MOUNT, "mount", "MOUNTPOINT", "mount and -e exclude each other",
         [](Options &o, std::string const &a) { o.mount_point = a; },
         [](Mode_run const &r) {
             return run_mount(r.options.mount_point, {r.options.fuse_options, r.options.fuse_debug},
                              r.env, r.mounts, r.backend);
         },
         true},
        {Mode::MONITOR, "monitor", "", "monitor and -e exclude each other", nullptr,
         [](Mode_run const &r) {
             return run_monitor(r.env, r.mounts, r.backend, std::cout, r.options.verbose);
         },
         true},
        {Mode::CHECK, "check", "[NAME]", "check runs its own cases: no -e",
         [](Options &o, std::string const &a) { o.check.plugin = a; }, nullptr},
        {Mode::CONTROL, "control", "MOUNTPOINT [LINE...]",
         "control sends LINEs or standard input: no -e",
         [](Options &o, std::string const &a) {
             if (o.mount_point.empty())
                 o.mount_point = a;
             else
                 o.control_lines.push_back(a);
         },
         nullptr},
    };
    return table;
}

Mode_entry const &mode_entry(Options::Mode mode) {
    for (Mode_entry const &m : mode_table())
        if (m.mode == mode)
            return m;
    throw std::logic_error("no mode entry");
}
