#pragma once

#include <cstddef>
#include <deque>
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
 * skipped as they are read, and only the last MAX_HISTORY_LINES are kept;
 * the holes of a sparse file are skipped, not read. A path that is there but
 * is no regular file (a FIFO, a folder, a device) is neither read nor
 * written: that is said once, on standard error.
 *
 * Each line is appended as bash's histappend does: under an exclusive lock
 * on the file's folder the file is read again, the line added to its lines,
 * and the last MAX_HISTORY_LINES put in a new file beside the old one, which
 * then replaces it. So prompts that share the file lose none of each other's
 * lines, and a run killed while writing leaves the old file whole. A
 * symbolic link to the file stays, the file it names is replaced.
 */
class History_file {
public:
    /* The file at `path`; "" keeps no file. */
    explicit History_file(std::string path);

    /* Adds the file's lines to the line editor's history, the oldest first. */
    void load();

    /* Appends `line` to the file, unless it is too long to keep. */
    void append(std::string const &line);

private:
    /* Adds the file's lines to `lines`; false once the file is not used. */
    bool _read(std::deque<std::string> &lines);

    /* Says once, on standard error, that the file is not used from now on, and why. */
    void _give_up(std::string const &why);

    std::string _path;
    bool _unused = false;
};
