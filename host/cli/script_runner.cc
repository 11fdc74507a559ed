#include "cli/script_runner.h"

#include <iostream>
#include <optional>

#include "base/text_format.h"
#include "base/usage_error.h"
#include "commands/command_words.h"

namespace {

/* Reports a usage error at `where` on standard error, after what the commands printed. */
int usage_failure(std::string const &where, Usage_error const &e) {
    std::cout.flush();
    std::cerr << "vfs-host: " << where << ": " << e.what() << std::endl;
    return 2;
}

/*
 * Runs one command; the exit status when the run ends with it: 2 after a
 * usage error, 1 after a failed USB command with `stop_on_error`, each
 * reported with the command's place, 0 after `quit`.
 */
std::optional<int> run_command(Session &session, Command_text const &command, Place place,
                               std::string const &source, bool stop_on_error) {
    std::string const at = place_text(source, command);
    try {
        std::uint64_t const failures = session.usb().failures();
        if (!session.execute(split_command_words(command.text), place))
            return 0;
        if (stop_on_error && session.usb().failures() != failures) {
            std::string text = command.text.substr(0, command.text.find_last_not_of(" \t\r") + 1);
            std::cout.flush();
            std::cerr << "vfs-host: " << at << ": " << cut_for_message(text) << ": "
                      << session.usb().last_failure() << "; the run stops there" << std::endl;
            return 1;
        }
        return std::nullopt;
    } catch (Usage_error const &e) {
        return usage_failure(at, e);
    }
}

/* Runs the commands of `text`, whose first line is line `first_line` of `source`. */
std::optional<int> run_text(Session &session, std::string_view text, unsigned long first_line,
                            Place place, std::string const &source, bool stop_on_error) {
    for (Command_text command : split_commands(text)) {
        command.line += first_line - 1;
        if (std::optional<int> const end =
                run_command(session, command, place, source, stop_on_error))
            return end;
    }
    return std::nullopt;
}

} // namespace

std::optional<int> run_lines(Session &session, std::string_view text, std::string const &source,
                             bool stop_on_error) {
    return run_text(session, text, 1, Place::OPTION, source, stop_on_error);
}

int run_script(Session &session, Script_input &input, bool stop_on_error) {
    std::string line;
    for (unsigned long number = 1;; ++number) {
        try {
            if (!input.next(line))
                return 0;
        } catch (Usage_error const &e) {
            return usage_failure(input.name() + ":" + std::to_string(number), e);
        }
        if (std::optional<int> const end =
                run_text(session, line, number, Place::SCRIPT, input.name(), stop_on_error))
            return *end;
    }
}
