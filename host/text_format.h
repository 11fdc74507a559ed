#pragma once

#include <cstdint>
#include <string>
#include <string_view>

/* `text` in double quotes, with the escapes the command syntax reads (\" \\ \n \t \r \xHH). */
std::string quoted(std::string_view text);

/* A whole number in decimal or, after 0x, hexadecimal; throws Usage_error naming `what`. */
std::uint64_t parse_number(std::string const &word, char const *what);
