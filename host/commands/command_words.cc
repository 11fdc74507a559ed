#include "commands/command_words.h"

#include <charconv>

#include <util/text.h>

#include "base/text_format.h"
#include "base/usage_error.h"

namespace {

/* Reads the quoted word that starts at line[pos] == '"'; returns the position after it. */
std::size_t read_quoted(std::string_view line, std::size_t pos, std::string &word) {
    for (++pos; pos < line.size(); ++pos) {
        char const c = line[pos];
        if (c == '"')
            return pos + 1;
        if (c != '\\') {
            word += c;
            continue;
        }
        if (++pos == line.size())
            break;
        switch (line[pos]) {
        case '"':
            word += '"';
            break;
        case '\\':
            word += '\\';
            break;
        case 'n':
            word += '\n';
            break;
        case 't':
            word += '\t';
            break;
        case 'r':
            word += '\r';
            break;
        case 'x': {
            int const hi = pos + 1 < line.size() ? Orbeln::hex_digit_value(line[pos + 1]) : -1;
            int const lo = pos + 2 < line.size() ? Orbeln::hex_digit_value(line[pos + 2]) : -1;
            if (hi < 0 || lo < 0)
                throw Usage_error("\\x needs two hex digits");
            word += static_cast<char>(hi * 16 + lo);
            pos += 2;
            break;
        }
        default:
            throw Usage_error("unknown escape \\" + shown_text(line.substr(pos, 1)));
        }
    }
    throw Usage_error("unterminated quoted word");
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

} // namespace

std::vector<std::string> split_command_words(std::string_view line) {
    std::vector<std::string> words;
    std::size_t pos = 0;
    while (pos < line.size()) {
        if (is_blank(line[pos])) {
            ++pos;
            continue;
        }
        if (line[pos] == '#')
            break;
        std::string word;
        if (line[pos] == '"') {
            pos = read_quoted(line, pos, word);
            // "a"b is refused rather than joined into one word, while "a"#b is the word a and a
            // comment.
            if (pos < line.size() && !is_blank(line[pos]) && line[pos] != '#')
                throw Usage_error("a quoted word must end at a space");
        } else {
            while (pos < line.size() && !is_blank(line[pos]) && line[pos] != '#') {
                if (line[pos] == '"')
                    throw Usage_error("a quote inside a word");
                word += line[pos++];
            }
        }
        words.push_back(std::move(word));
    }
    return words;
}

std::vector<Command_text> split_commands(std::string_view text) {
    std::vector<Command_text> commands;
    unsigned long line = 1;
    std::size_t line_start = 0;    /* where the line begins in `text` */
    std::size_t begin = 0;         /* where the command begins */
    std::size_t first_of_line = 0; /* the index in `commands` of the line's first */
    bool quoted = false;
    bool comment = false;
    auto end_command = [&](std::size_t end) {
        std::string_view const command = text.substr(begin, end - begin);
        std::size_t const skip = command.find_first_not_of(" \t\r");
        if (skip != std::string_view::npos && command[skip] != '#')
            commands.push_back(
                {std::string(command.substr(skip)), line, begin + skip - line_start + 1, false});
        begin = end + 1;
    };
    auto end_line = [&] {
        if (commands.size() - first_of_line > 1)
            for (std::size_t i = first_of_line; i < commands.size(); ++i)
                commands[i].shares_line = true;
        first_of_line = commands.size();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (c == '\n') {
            end_command(i);
            end_line();
            line++;
            line_start = i + 1;
            quoted = comment = false;
        } else if (comment) {
            continue;
        } else if (quoted && c == '\\' && i + 1 < text.size() && text[i + 1] != '\n') {
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == '#' && !quoted) {
            comment = true;
        } else if (c == ';' && !quoted) {
            end_command(i);
        }
    }
    end_command(text.size());
    end_line();
    return commands;
}

std::string place_text(std::string const &source, Command_text const &command) {
    std::string text = source + ':' + std::to_string(command.line);
    if (command.shares_line)
        text += ':' + std::to_string(command.column);
    return text;
}

std::uint64_t parse_number(std::string const &word, char const *what) {
    std::string_view text = word;
    int base = 10;
    // std::from_chars takes no 0x prefix, so it is removed here. A bare "0x" is too short for
    // this, is read as decimal and fails at the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint64_t value = 0;
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The end must be reached, so "12k" fails; a number over 64 bits fails by its error code, and
    // a minus sign is no digit here.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        throw Usage_error(std::string(what) + " must be a whole number, not '" +
                          cut_for_message(word) + "'");
    return value;
}

std::uint64_t parse_number(std::string const &word, char const *what, std::uint64_t max) {
    std::uint64_t const n = parse_number(word, what);
    if (n > max)
        throw Usage_error(std::string(what) + " is at most " + std::to_string(max));
    return n;
}

bool numbered_word(std::string const &word, char prefix, std::uint64_t &number) {
    /* At most 19 digits: every such number fits 64 bits. */
    bool const well_formed = word.size() >= 2 && word.size() <= 20 && word[0] == prefix &&
                             word[1] != '0' &&
                             word.find_first_not_of("0123456789", 1) == std::string::npos;
    // `number` is left alone for a word that is refused, such as "h0" or "h01"; "h12" sets it to
    // 12.
    if (well_formed)
        number = parse_number(word.substr(1), "a number");
    return well_formed;
}
