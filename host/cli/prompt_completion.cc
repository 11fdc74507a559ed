#include "cli/prompt_completion.h"

#include "commands/command.h"
#include "commands/command_words.h"

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

std::vector<std::string> command_names(std::string_view word) {
    std::vector<std::string> names;
    for (Command const &h : command_table())
        if (starts_with(h.name(), word) && (names.empty() || names.back() != h.name()))
            names.emplace_back(h.name()); /* once for all its forms, which stand together */
    return names;
}

/* The entries of the folder `word` names up to its last '/', that begin as its rest does. */
std::vector<std::string> paths(Session &session, std::string_view word) {
    std::size_t const slash = word.rfind('/');
    std::string const folder(word.substr(0, slash + 1));
    std::string_view const leaf = word.substr(slash + 1);
    std::vector<std::string> found;
    session.list(folder, [&](Vfs::Dirent const &d) {
        std::string_view const name = d.name_text();
        if (!name.empty() && starts_with(name, leaf))
            found.push_back(folder + std::string(name) +
                            (d.node_type() == Vfs::DIRECTORY ? "/" : ""));
    });
    return found;
}

/* The names of `names` that begin as `word` does. */
std::vector<std::string> beginning(std::vector<std::string> const &names, std::string_view word) {
    std::vector<std::string> found;
    for (std::string const &name : names)
        if (starts_with(name, word))
            found.push_back(name);
    return found;
}

/*
 * What argument `index` (from 1) of the command `name` stands for, as its
 * usage writes it ("tN", "COMMAND", "PATH"), without brackets; "" where no
 * form of the command has that argument.
 */
std::string_view argument_of(std::string_view name, std::size_t index) {
    for (Command const &c : command_table()) {
        if (c.name() != name)
            continue;
        std::string_view rest = c.usage;
        std::size_t i = 0;
        for (; i < index && rest.find(' ') != std::string_view::npos; ++i)
            rest.remove_prefix(rest.find(' ') + 1);
        if (i < index)
            continue;
        std::string_view const argument = rest.substr(0, rest.find(' '));
        return argument.starts_with('[') ? argument.substr(1, argument.find(']') - 1) : argument;
    }
    return {};
}

} // namespace

std::vector<std::string> completions(Session &session, std::string_view before,
                                     std::string_view word) {
    std::vector<std::string> const words = split_command_words(before);
    if (words.empty())
        return command_names(word);
    std::string_view const argument = argument_of(words[0], words.size());
    if (argument == "COMMAND")
        return command_names(word);
    if (argument == "tN")
        return beginning(session.transfer_names(), word);
    if (starts_with(word, "/"))
        return paths(session, word);
    return beginning(session.handle_names(), word);
}
