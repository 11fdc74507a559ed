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

} // namespace

std::vector<std::string> completions(Session &session, std::string_view before,
                                     std::string_view word) {
    std::vector<std::string> const words = split_command_words(before);
    if (words.empty() || (words.size() == 1 && words[0] == "help"))
        return command_names(word);
    if (starts_with(word, "/"))
        return paths(session, word);
    std::vector<std::string> handles;
    for (std::string const &name : session.handle_names())
        if (starts_with(name, word))
            handles.push_back(name);
    return handles;
}
