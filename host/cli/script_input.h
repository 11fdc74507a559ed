#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include <hosted/entrypoint.h>

/* A script that cannot be read: it cannot be opened, or a read failed. The message names why. */
class Script_error : public std::runtime_error {
public:
    explicit Script_error(std::string const &what) : std::runtime_error(what) {}
};

/* The longest line a script may have, in bytes without the line end. */
inline constexpr std::size_t MAX_SCRIPT_LINE = 64 * 1024;

/*
 * The lines of a script, read from a descriptor as they come, each without
 * its line end (the last one may lack it). The descriptor is not owned. While
 * it has nothing to read, the entrypoint is served, so signals (and Ctrl-C)
 * are delivered as between two commands.
 */
class Script_input {
public:
    /* `name` names the script in messages. */
    Script_input(int fd, std::string name, Hosted::Entrypoint &ep);

    std::string const &name() const { return _name; }

    /*
     * The next line; false at the end of the script. Throws Script_error when
     * a read fails, and Usage_error for a line longer than MAX_SCRIPT_LINE.
     */
    bool next(std::string &line);

private:
    /* Appends what one read gives to the buffer, once the descriptor is readable. */
    void _read_more();

    int _fd;
    std::string _name;
    Hosted::Entrypoint &_ep;
    std::string _buffer;
    std::size_t _start = 0; /* where the next line begins in _buffer */
    bool _ended = false;
};

/* The script at `path`, opened for reading ("-": standard input). Throws Script_error. */
int open_script(std::string const &path);
