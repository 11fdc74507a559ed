#pragma once

#include <string>
#include <string_view>

/* The commands section of --help, which `help` prints too: a line a command form. */
std::string commands_help();

/* The help lines of the command called `name`; "" when there is no such command. */
std::string command_help(std::string_view name);
