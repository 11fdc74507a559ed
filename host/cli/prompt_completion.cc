#include "cli/prompt_completion.h"

#include "base/usage_error.h"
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

/* The text of the command the cursor stands in: what follows the last ';' outside quotes. */
std::string_view last_command(std::string_view before) {
    std::size_t start = 0;
    bool quoted = false;
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (quoted && before[i] == '\\')
            ++i;
        else if (before[i] == '"')
            quoted = !quoted;
        else if (before[i] == ';' && !quoted)
            start = i + 1;
    }
    return before.substr(start);
}

/* The transfer flags not among `words` yet: a transfer takes one. */
std::vector<std::string> flags(std::vector<std::string> const &words) {
    for (std::string const &w : words)
        if (w == "short-not-ok" || w == "zero-packet")
            return {};
    return {"short-not-ok", "zero-packet"};
}

/* What the argument word `argument` of the command `words[0]` may be, by what it names. */
std::vector<std::string> candidates(Session &session, std::vector<std::string> const &words,
                                    std::string_view argument) {
    std::string_view const name = words[0];
    if (argument == "COMMAND")
        return command_names("");
    if (argument == "hN")
        return session.handle_names();
    if (argument == "tN")
        return session.transfer_names();
    if (argument == "EP")
        return session.usb().endpoint_names();
    if (argument == "IFACE")
        return session.usb().interface_names();
    if (argument == "ALT") {
        try {
            return session.usb().alternate_names(
                static_cast<unsigned>(parse_number(words.at(1), "IFACE", 0xff)));
        } catch (Usage_error const &) {
            return {};
        }
    }
    if (argument == "N" && name == "use")
        return session.file_system_numbers();
    if (argument == "N" && name == "usb-config")
        return session.usb().configuration_names();
    if (argument == "ram|caps")
        return {"ram", "caps"};
    if (argument == "create")
        return {"create"};
    if (argument == "FLAG" || argument == "timeout=MS")
        return flags(words);
    return {};
}

} // namespace

std::vector<std::string> completions(Session &session, std::string_view before,
                                     std::string_view word) {
    std::vector<std::string> const words = split_command_words(last_command(before));
    if (words.empty())
        return command_names(word);
    std::string_view const argument = argument_of(words[0], words.size());
    if (argument == "PATH" || argument == "FROM" || argument == "TO")
        return word.empty() || starts_with(word, "/") ? paths(session, word.empty() ? "/" : word)
                                                      : std::vector<std::string>{};
    return beginning(candidates(session, words, argument), word);
}
