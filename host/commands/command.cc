#include "commands/command.h"

#include <algorithm>
#include <unordered_map>

#include "base/text_format.h"
#include "base/usage_error.h"
#include "commands/session.h"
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

/*
 * The edits that turn `a` into `b`: a byte inserted, removed, changed, or
 * two neighbours swapped, each one edit.
 */
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t const changed = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + changed});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

/* The command nearest `word`, at most an edit for each three bytes of it; "" where none is. */
std::string_view nearest_command(std::string_view word) {
    /* A word far longer than any command is none of them. */
    constexpr std::size_t LONGEST_LOOKED_AT = 64;
    if (word.size() > LONGEST_LOOKED_AT)
        return {};
    std::string_view nearest;
    std::size_t best = std::max<std::size_t>(word.size() / 3, 1) + 1;
    for (Command const &c : command_table()) {
        std::size_t const d = edit_distance(word, c.name());
        if (d < best) {
            best = d;
            nearest = c.name();
        }
    }
    return nearest;
}

} // namespace

std::string unknown_command(std::string_view word) {
    std::string_view const nearest = nearest_command(word);
    return "unknown command '" + cut_for_message(word) + "' (" +
           (nearest.empty() ? std::string("vfs-host --help lists them")
                            : "did you mean " + std::string(nearest) + "?") +
           ")";
}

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
    /* Every line looks its command up: the first form of each name, found by its hash. */
    static std::unordered_map<std::string_view, Command const *> const first_forms = [] {
        std::unordered_map<std::string_view, Command const *> forms;
        for (Command const &c : command_table())
            forms.emplace(c.name(), &c);
        return forms;
    }();
    auto const found = first_forms.find(name);
    return found == first_forms.end() ? nullptr : found->second;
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
        throw Usage_error(unknown_command(w[0]));
    if (!(first->places & place_bit(place)))
        throw Usage_error(cut_for_message(w[0]) + " does not run from " +
                          std::string(place_name(place)) + ": " + std::string(first->refusal));
    for (Command const *c = first;
         c != command_table().data() + command_table().size() && c->name() == first->name(); ++c)
        if (w.size() - 1 >= c->min_args && w.size() - 1 <= c->max_args)
            return *c;
    throw Usage_error(usage_message(w[0]));
}
