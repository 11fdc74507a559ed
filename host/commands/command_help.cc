/*
 * Lays out the command table as help text, two columns wide: all forms under their group headings,
 * or the forms of one name without a heading.
 */
#include "commands/command_help.h"

#include "commands/command.h"

namespace {

/* Where the summaries begin; a usage that reaches it has its summary on the next line. */
constexpr std::size_t SUMMARY_COLUMN = 30;

std::string help_lines(Command const &h) {
    std::string text = "  " + std::string(h.usage);
    // At least two spaces stay between the columns: "  mounts" is 8 long and gets 22, while 29 or
    // more moves the summary down a line.
    text += text.size() < SUMMARY_COLUMN - 1 ? std::string(SUMMARY_COLUMN - text.size(), ' ')
                                             : '\n' + std::string(SUMMARY_COLUMN, ' ');
    for (char c : h.summary)
        text += c == '\n' ? '\n' + std::string(SUMMARY_COLUMN, ' ') : std::string(1, c);
    return text + '\n';
}

} // namespace

std::string commands_help() {
    std::string text;
    for (Command const &h : command_table())
        text += (h.heading.empty() ? "" : std::string(h.heading) + '\n') + help_lines(h);
    return text;
}

std::string command_help(std::string_view name) {
    std::string text;
    for (Command const &h : command_table())
        if (h.name() == name)
            text += help_lines(h);
    return text;
}
