#pragma once

#include <cstddef>
#include <string>

/* The most lines the prompt's history keeps, in memory and in its file. */
inline constexpr int MAX_HISTORY_LINES = 1000;

/* The longest line the history file keeps, in bytes as typed: as long as a script line may be. */
inline constexpr std::size_t MAX_HISTORY_LINE = 64 * 1024;

/*
 * The prompt's history file, as the XDG convention places state:
 * $XDG_STATE_HOME/vfs-host/history, or ~/.local/state/vfs-host/history where
 * XDG_STATE_HOME is unset, empty or not an absolute path. "" when neither it
 * nor HOME says where.
 */
std::string history_file_path();

/*
 * The file that keeps the line editor's history between runs, in the line
 * editor's format: a first line "_HiStOrY_V2_", then one line each, with
 * white space and characters that do not print encoded.
 *
 * Reading takes bounded memory: lines longer than MAX_HISTORY_LINE are
 * skipped as they are read, and only the last MAX_HISTORY_LINES are kept.
 * A path that is there but is no regular file (a FIFO, a folder, a device)
 * is neither read nor written: that is said once, on standard error. Writing
 * puts the history in a new file beside the old one, then renames it over
 * the old one, so that a run killed while writing leaves the old file whole.
 * A symbolic link to the file stays, the file it names is replaced.
 */
class History_file {
public:
    /* The file at `path`; "" keeps no file. */
    explicit History_file(std::string path);

    /* Adds the file's lines to the line editor's history, the oldest first. */
    void load();

    /* Replaces the file with the line editor's history, leaving out lines too long to keep. */
    void save();

private:
    /* Says once, on standard error, that the file is not used from now on, and why. */
    void _give_up(std::string const &why);

    std::string _path;
    bool _unused = false;
};
