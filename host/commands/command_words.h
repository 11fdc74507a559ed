#pragma once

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

/*
 * Splits the text of `-e` into command lines at `;` and line ends that stand
 * outside double quotes.
 */
std::vector<std::string> split_commands(std::string_view text);
