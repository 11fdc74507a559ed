#pragma once

#include <cstddef>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

class Session;
class Usb_commands;

/* Where a command line comes from. */
enum class Place : unsigned {
    PROMPT = 1,  /* typed at the prompt */
    SCRIPT = 2,  /* a line of a script, or of standard input */
    OPTION = 4,  /* a command given with -e */
    CONTROL = 8, /* a line written to a mount's control file */
};

/* A set of places, one bit each. */
using Places = unsigned;

constexpr Places place_bit(Place p) {
    return static_cast<Places>(p);
}

constexpr Places EVERYWHERE = 0xf;
constexpr Places NOT_IN_CONTROL = EVERYWHERE & ~place_bit(Place::CONTROL);

using Words = std::vector<std::string>;

/*
 * One form of one of vfs-host's commands. Its handler acts on the session or,
 * for a USB command, on the session's USB commands, and prints its lines to
 * the stream it is handed; it runs only with a
 * number of arguments from `min_args` to `max_args` and from one of its
 * places. A command with several forms (usb-control) has an entry each,
 * standing together, with the same handler.
 */
struct Command {
    using Session_handler = void (*)(Session &, Words const &, std::ostream &out);
    using Usb_handler = void (*)(Usb_commands &, Words const &, std::ostream &out);

    std::string_view usage;   /* the name, then its arguments: "seek hN OFFSET" */
    std::string_view summary; /* what it does; a line end continues it below */
    std::size_t min_args;
    std::size_t max_args;
    std::variant<Session_handler, Usb_handler> run;
    Places places = EVERYWHERE;
    std::string_view refusal = {}; /* why it does not run where it may not */
    std::string_view heading = {}; /* the title of the group of commands it begins, or "" */
    bool bytes_last = false;       /* its last argument may hold any byte, a NUL too */

    std::string_view name() const { return usage.substr(0, usage.find(' ')); }
};

/* Every form of every command, in the order help lists them. */
std::span<Command const> command_table();

/* The first form of the command called `name`; null when there is none. */
Command const *find_command(std::string_view name);

/*
 * Why `word` is no command, as the prompt, a script and `help WORD` say it:
 * "unknown command 'opn' (did you mean open?)" when a command is near it, a
 * typing slip or two away; otherwise "unknown command 'WORD' (vfs-host
 * --help lists them)".
 */
std::string unknown_command(std::string_view word);

/* "usage: " and the forms of the command called `name`: "usage: usb-control [REQTYPE ...]". */
std::string usage_message(std::string_view name);

/*
 * The form of the command `w` (its name and arguments) that runs from
 * `place`. Throws Usage_error for an unknown name, a command that does not
 * run from `place` (with the reason), a NUL in an argument that takes no such
 * byte, or a count of arguments no form takes (with the usage).
 */
Command const &command_for(Words const &w, Place place);
