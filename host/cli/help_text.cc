#include "cli/options.h"

#include "base/configuration.h"
#include "cli/history_file.h"
#include "cli/script_input.h"
#include "commands/command_help.h"

namespace {

/* Where the options' help begins; a spelling that reaches it has its help on the next line. */
constexpr std::size_t HELP_COLUMN = 23;

/* "  -v, --verbose        monitor: ...": an option's spellings, its value and its help. */
std::string help_lines(Option const &o) {
    std::string text = "  ";
    if (o.letter)
        text += std::string("-") + o.letter + (o.name.empty() ? "" : ", ");
    if (!o.name.empty())
        text += "--" + std::string(o.name);
    if (!o.argument.empty())
        text += " " + std::string(o.argument);
    text += text.size() < HELP_COLUMN ? std::string(HELP_COLUMN - text.size(), ' ')
                                      : '\n' + std::string(HELP_COLUMN, ' ');
    for (char c : o.help)
        text += c == '\n' ? '\n' + std::string(HELP_COLUMN, ' ') : std::string(1, c);
    return text + '\n';
}

/* "Usage: vfs-host [OPTIONS] [SCRIPT]" and a line for each further mode below it. */
std::string usage_lines() {
    std::string text;
    for (Mode_entry const &m : mode_table()) {
        text += text.empty() ? "Usage: vfs-host [OPTIONS]" : "       vfs-host [OPTIONS]";
        for (std::string_view part : {m.word, m.argument})
            if (!part.empty())
                text += " " + std::string(part);
        text += '\n';
    }
    return text;
}

} // namespace

std::string help_text(std::span<Option const> table) {
    std::string options;
    for (Option const &o : table)
        options += help_lines(o);
    return usage_lines() + R"(
Loads the VFS plug-ins a configuration names into a hosted component and
drives them with commands: from SCRIPT ('-': standard input), from -e, or
typed at a prompt. The mount mode serves them as a Linux file system at
MOUNTPOINT (FUSE) until it is unmounted or SIGINT/SIGTERM/SIGHUP arrives:
one file system is the mount's root, several are its directories fs0, fs1, ...;
a command line written to the file .control at the mount's root runs as at
the prompt, and reading the same open file gives what it printed (commands
that wait or end the run are refused there; use picks the file system of that
open file alone). `vfs-host control MOUNTPOINT` is a client of that file for a
shell: one conversation, each LINE (or line of standard input) sent and what
it printed shown, exit status 1 when a line was refused or a USB command
failed. The monitor opens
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
failed. Each check runs in a child process of its own, which may start no
process, with a time limit on each step and a RAM quota on the plug-in's heap:
an exit, a signal, a hang or a fork there fails the case that ran, and nothing
it started is left running.

Options:
)" + options +
           R"(
Commands (';' or a line end ends one, '#' a comment, "..." quotes a word):
)" + commands_help() +
           R"(
A line may hold several commands separated by ';', in a SCRIPT, in -e, at the
prompt and in .control alike; a comment runs to the end of its line, a ';' in it
included. Between two commands vfs-host serves the signals pending at the
entrypoint.
At the prompt, Tab completes each argument from its usage word (commands,
paths, handles, transfers, the device's endpoints and interfaces, ...),
Ctrl-C abandons the line or ends the running command, and the history is
kept in $XDG_STATE_HOME/vfs-host/history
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
failed, a USB command of a SCRIPT or -e run failed (refused, not submitted, a
transfer that did not complete, but for the CANCELLED of one the user
cancelled, or a usb-drain that timed out with transfers outstanding), or in
the demo a round timed out while the rhythm still owed events
or a transfer did not complete, or in control the file could not be opened,
a line was refused or a USB command failed; 2 a usage error; 130 a SCRIPT,
-e, demo or check run ended by Ctrl-C (SIGINT).
)";
}
