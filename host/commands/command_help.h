#pragma once

#include <span>
#include <string>
#include <string_view>

/* One form of one of vfs-host's commands as `help` and `--help` show it. */
struct Command_help {
    std::string_view usage;        /* the name, then its arguments: "stat PATH" */
    std::string_view summary;      /* what it does; a line end continues it below */
    std::string_view heading = {}; /* the title of the group of commands it begins, or "" */

    std::string_view name() const { return usage.substr(0, usage.find(' ')); }
};

/* Every form of every command, in the order help lists them. */
std::span<Command_help const> command_helps();

/* The commands section of --help, which `help` prints too: a line a command. */
std::string commands_help();

/* The help lines of the command called `name`; "" when there is no such command. */
std::string command_help(std::string_view name);
