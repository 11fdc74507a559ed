#include "cli/script_runner.h"

#include <iostream>
#include <optional>

#include "commands/command_words.h"
#include "commands/usage_error.h"

namespace {

/* Reports a usage error at `where` on standard error, after what the commands printed. */
int usage_failure(std::string const &where, Usage_error const &e) {
    std::cout.flush();
    std::cerr << "vfs-host: " << where << ": " << e.what() << std::endl;
    return 2;
}

/*
 * Runs one line; the exit status when the run ends with it: 2 after a usage
 * error, 1 after a failed USB command with `stop_on_error`, each reported,
 * 0 after `quit`.
 */
std::optional<int> run_line(Session &session, std::string const &line, Place place,
                            std::string const &at, bool stop_on_error) {
    try {
        std::uint64_t const failures = session.usb().failures();
        if (!session.execute(split_command_words(line), place))
            return 0;
        if (stop_on_error && session.usb().failures() != failures) {
            std::cout.flush();
            std::cerr << "vfs-host: " << at << ": a USB command failed: the run stops there"
                      << std::endl;
            return 1;
        }
        return std::nullopt;
    } catch (Usage_error const &e) {
        return usage_failure(at, e);
    }
}

std::string where(std::string const &source, unsigned long line) {
    return source + ":" + std::to_string(line);
}

} // namespace

std::optional<int> run_lines(Session &session, std::vector<std::string> const &lines,
                             std::string const &source, bool stop_on_error) {
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (std::optional<int> const end =
                run_line(session, lines[i], Place::OPTION, where(source, i + 1), stop_on_error))
            return end;
    return std::nullopt;
}

int run_script(Session &session, Script_input &input, bool stop_on_error) {
    std::string line;
    for (unsigned long number = 1;; ++number) {
        try {
            if (!input.next(line))
                return 0;
        } catch (Usage_error const &e) {
            return usage_failure(where(input.name(), number), e);
        }
        if (std::optional<int> const end =
                run_line(session, line, Place::SCRIPT, where(input.name(), number), stop_on_error))
            return *end;
    }
}
