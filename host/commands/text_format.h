#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

/* `text` in double quotes, with the escapes the command syntax reads (\" \\ \n \t \r \xHH). */
std::string quoted(std::string_view text);

/* A whole number in decimal or, after 0x, hexadecimal; throws Usage_error naming `what`. */
std::uint64_t parse_number(std::string const &word, char const *what);

/* parse_number, of at most `max`: a larger one throws Usage_error "`what` is at most `max`". */
std::uint64_t parse_number(std::string const &word, char const *what, std::uint64_t max);

/* `bytes` as lower-case hex digits, two a byte. */
std::string hex_text(std::vector<unsigned char> const &bytes);

/*
 * The number of a word that names a numbered thing as it is printed: `prefix`
 * and a number in plain decimal without leading zeros ("h12", "t3"); false
 * for any other word.
 */
bool numbered_word(std::string const &word, char prefix, std::uint64_t &number);
