#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "commands/session.h"

/*
 * What the word `word` may be completed to at the prompt, given the text
 * `before` it on the line, by the usage word of its place in the command
 * (the command after the last ';'): a command name for the first word and
 * for help's COMMAND; a VFS path of the file system in use for PATH, FROM
 * and TO (the root's entries when nothing is typed), read through the
 * plug-in's opendir and reads, a directory with its '/'; an open handle for
 * hN, an outstanding transfer for tN; from the device's descriptors an
 * endpoint of a claimed interface's active setting for EP, an interface of
 * the active configuration for IFACE, a setting of the interface named
 * before for ALT, a configuration for usb-config's N; a file system's
 * number for use's N; the words ram|caps, create and the transfer flags
 * where they go; nothing anywhere else.
 */
std::vector<std::string> completions(Session &session, std::string_view before,
                                     std::string_view word);
