#pragma once

/* How vfs-host writes values into its output; command_words.h holds the readers. */

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

/* `text` in double quotes, with the escapes the command syntax reads (\" \\ \n \t \r \xHH). */
std::string quoted(std::string_view text);

/*
 * `text` from a device, shown on a line of its own: a backslash and the
 * control bytes as quoted() writes them, every other byte (UTF-8 too) as it
 * is, so that no line end or terminal control sequence in it reaches the
 * output.
 */
std::string shown_text(std::string_view text);

/* `bytes` as lower-case hex digits, two a byte. */
std::string hex_text(std::vector<unsigned char> const &bytes);

/* The longest part of a word that a message shows: a line's width. */
constexpr std::size_t SHOWN_BYTES = 80;

/*
 * `word` whole up to SHOWN_BYTES bytes, else cut there (before a UTF-8
 * character it would split) and followed by "...".
 */
std::string cut_word(std::string_view word);

/*
 * `word` as a message shows it: cut as cut_word() cuts it, with its
 * backslashes and control bytes escaped as shown_text() writes them, so
 * that a word typed or written with a terminal control sequence in it
 * reaches a terminal or a log as text.
 */
std::string cut_for_message(std::string_view word);
