#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/script_input.h"
#include "commands/session.h"

/*
 * Runs the commands of the text of -e (separated by `;` and line ends, see
 * split_commands) in order, until the last one or `quit`/`exit`. A usage
 * error prints one line naming the command's place (see place_text) and the
 * message on standard error and stops the run: the result is 2. With
 * `stop_on_error`, a USB command that failed (see Usb_commands::failures)
 * stops the run the same way, naming the command and what failed
 * (`vfs-host: -e:1:7: usb-drain: t1 complete status=STALL; the run stops
 * there`): the result is 1. `quit` or `exit` ends the run: the result is 0.
 * Nothing (the commands ran to the last, so the next -e may follow)
 * otherwise. Ctrl-C passes as Stop_signals::Stopped.
 */
std::optional<int> run_lines(Session &session, std::string_view text, std::string const &source,
                             bool stop_on_error);

/*
 * The same, for the lines of a script as they come, each of which may hold
 * several commands; a read error passes as Script_error.
 */
int run_script(Session &session, Script_input &input, bool stop_on_error);

/*
 * Reads commands typed at a terminal, with a prompt, line editing, tab
 * completion and history. The entrypoint is served while the prompt waits,
 * so signals are delivered between commands. A usage error prints its
 * message and the prompt goes on; Ctrl-C abandons the line being typed or
 * ends the running command. Returns 0 at the end of input, `quit` or `exit`.
 */
int run_prompt(Session &session, Hosted::Entrypoint &ep);
