#pragma once

/* How vfs-host reads commands: a line into words, a word into a number. */

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

/*
 * Splits one command line into words. Words are separated by spaces or tabs;
 * `#` outside a quoted word starts a comment that runs to the end of the
 * line. A word in double quotes may hold spaces and the escapes \" \\ \n \t
 * \r and \xHH; "" is the empty word. Throws Usage_error on an unterminated
 * quote or an unknown escape. An empty or comment-only line gives no words.
 */
std::vector<std::string> split_command_words(std::string_view line);

/* One command of a text, and where it begins there: line and column, from 1. */
struct Command_text {
    std::string text;
    unsigned long line;
    std::size_t column;
    bool shares_line; /* another command stands on its line */
};

/*
 * Splits a text (of `-e`, or one line of a script, the prompt or a control
 * file) into commands at `;` and line ends that stand outside double quotes
 * and outside comments: a `#` comment runs to the end of its line, a `;` in
 * it included. Blank commands are left out.
 */
std::vector<Command_text> split_commands(std::string_view text);

/*
 * Where a command stands, as messages name it: `SOURCE:LINE`, lines counted
 * from 1 in a script as in the text of -e, and `:COLUMN` added where the
 * line holds more than one command.
 */
std::string place_text(std::string const &source, Command_text const &command);

/* A whole number in decimal or, after 0x, hexadecimal; throws Usage_error naming `what`. */
std::uint64_t parse_number(std::string const &word, char const *what);

/* parse_number, of at most `max`: a larger one throws Usage_error "`what` is at most `max`". */
std::uint64_t parse_number(std::string const &word, char const *what, std::uint64_t max);

/*
 * The number of a word that names a numbered thing as it is printed: `prefix`
 * and a number in plain decimal without leading zeros ("h12", "t3"); false
 * for any other word.
 */
bool numbered_word(std::string const &word, char prefix, std::uint64_t &number);
