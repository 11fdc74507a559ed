#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <sys/types.h>

#include "check/check_tally.h"

/*
 * A check's tally passed from the child process that runs the check to
 * vfs-host, as it grows: records on a pipe, each a kind, a length and
 * length-prefixed strings. The child writes, vfs-host reads; what the child
 * said before it ended is kept, whatever ends it.
 */
class Tally_writer {
public:
    /* Writes to `fd`, which it does not own. */
    explicit Tally_writer(int fd);

    /* Passes the tally's counts, failures and running cases on as they come. */
    Check_tally::Observer observer();

    /* The check returned: its row's note, and that nothing more comes. */
    void done(std::string const &note);

    /* The plug-in could not be loaded; vfs-host reports it as a load error. */
    void load_error(std::string const &what);

private:
    void _record(char kind, std::string const &payload);

    int const _fd;
    /* The process that writes: a copy that a plug-in's fork made says so and ends. */
    pid_t const _pid;
};

/* vfs-host's side: the records read so far, replayed into a tally. */
class Tally_reader {
public:
    /* Takes bytes as read; applies each record they complete. False when a record is garbled. */
    bool take(char const *bytes, std::size_t size);

    Check_tally &tally() { return _tally; }

    /* The case that ran last, as the check said it before its calls; none before the first. */
    std::optional<Check_failure> const &running() const { return _running; }

    /* How many records said what runs: each is a step of the check. */
    std::size_t steps() const { return _steps; }

    bool done() const { return _done; }
    bool forked() const { return _forked; }
    std::optional<std::string> const &load_error() const { return _load_error; }

private:
    bool _apply(char kind, std::string const &payload);

    std::string _pending;
    Check_tally _tally;
    std::optional<Check_failure> _running;
    std::size_t _steps = 0;
    bool _done = false;
    bool _forked = false;
    std::optional<std::string> _load_error;
};
