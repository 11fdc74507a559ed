#pragma once

#include <string>

/* The most lines the prompt's history keeps, in memory and in its file. */
inline constexpr int MAX_HISTORY_LINES = 1000;

/*
 * The prompt's history file, as the XDG convention places state:
 * $XDG_STATE_HOME/vfs-host/history, or ~/.local/state/vfs-host/history where
 * XDG_STATE_HOME is unset, empty or not an absolute path. "" when neither it
 * nor HOME says where.
 */
std::string history_file_path();

/* Makes the folders above `path` that are missing, each for its owner only (0700). */
void make_history_folders(std::string const &path);
