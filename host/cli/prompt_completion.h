#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "commands/session.h"

/*
 * What the word `word` may be completed to at the prompt, given the text
 * `before` it on the line, by what the command table says the argument is:
 * a command name for the first word and for help's COMMAND, an outstanding
 * transfer for a tN, a VFS path of the file system in use for a word that
 * begins with '/' (a directory with its '/'), read through the plug-in's
 * opendir and reads, and otherwise the name of an open handle.
 */
std::vector<std::string> completions(Session &session, std::string_view before,
                                     std::string_view word);
