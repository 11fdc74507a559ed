#pragma once

/* How vfs-host writes values into its output; command_words.h holds the readers. */

#include <string>
#include <string_view>
#include <vector>

/* `text` in double quotes, with the escapes the command syntax reads (\" \\ \n \t \r \xHH). */
std::string quoted(std::string_view text);

/* `bytes` as lower-case hex digits, two a byte. */
std::string hex_text(std::vector<unsigned char> const &bytes);
