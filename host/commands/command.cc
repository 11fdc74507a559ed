#include "commands/command.h"

#include "commands/session.h"
#include "commands/usage_error.h"
#include "commands/usb_commands.h"

namespace {

std::string_view arguments_of(Command const &c) {
    std::size_t const space = c.usage.find(' ');
    return space == std::string_view::npos ? std::string_view() : c.usage.substr(space + 1);
}

std::string_view place_name(Place p) {
    switch (p) {
    case Place::PROMPT:
        return "the prompt";
    case Place::SCRIPT:
        return "a script";
    case Place::OPTION:
        return "-e";
    case Place::CONTROL:
        return "the control file";
    }
    return "here";
}

} // namespace

std::span<Command const> command_table() {
    /* The USB commands after the others, as help lists them. */
    static std::vector<Command> const table = [] {
        std::vector<Command> all(Session::commands().begin(), Session::commands().end());
        all.insert(all.end(), Usb_commands::commands().begin(), Usb_commands::commands().end());
        return all;
    }();
    return table;
}

Command const *find_command(std::string_view name) {
    for (Command const &c : command_table())
        if (c.name() == name)
            return &c;
    return nullptr;
}

std::string usage_message(std::string_view name) {
    /* The forms' arguments joined by " | ", in brackets when one form takes none. */
    std::string arguments;
    bool optional = false;
    for (Command const &c : command_table()) {
        if (c.name() != name)
            continue;
        std::string_view const a = arguments_of(c);
        if (a.empty())
            optional = true;
        else
            arguments += (arguments.empty() ? "" : " | ") + std::string(a);
    }
    std::string text = "usage: " + std::string(name);
    if (!arguments.empty())
        text += optional ? " [" + arguments + "]" : " " + arguments;
    return text;
}

Command const &command_for(Words const &w, Place place) {
    Command const *const first = find_command(w[0]);
    /* A path is handed on as a C string: a NUL in it would cut it short unseen. */
    for (std::size_t i = 1; i < w.size(); ++i)
        if (w[i].find('\0') != std::string::npos &&
            !(first && first->bytes_last && i == first->max_args))
            throw Usage_error("a NUL character may stand only in write's TEXT");
    if (!first)
        throw Usage_error("unknown command '" + w[0] + "' (vfs-host --help lists them)");
    if (!(first->places & place_bit(place)))
        throw Usage_error(w[0] + " does not run from " + std::string(place_name(place)) + ": " +
                          std::string(first->refusal));
    for (Command const *c = first;
         c != command_table().data() + command_table().size() && c->name() == first->name(); ++c)
        if (w.size() - 1 >= c->min_args && w.size() - 1 <= c->max_args)
            return *c;
    throw Usage_error(usage_message(w[0]));
}
