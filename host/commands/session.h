#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <backend_control.h>
#include <vfs/dirent.h>

#include "commands/command.h"
#include "commands/usb_commands.h"
#include "plugins/directory_records.h"
#include "plugins/host_env.h"
#include "plugins/mounts.h"

/*
 * Executes vfs-host's commands on the mounted file systems, one line of
 * output per result (`ls` and `mounts` one per item). Handles are numbered
 * h1, h2, ... in the order a successful open or opendir creates them, and
 * numbers are never reused. Addresses print as fsN or hN where they are a
 * mounted file system's or an open handle's.
 *
 * Operations run on the calling thread, the entrypoint's: signals are
 * delivered before each command and while a command serves the entrypoint
 * (`wait`, or an `open` whose backend waits for its device).
 */
class Session {
public:
    Session(Host_env &env, Mounts const &mounts, Backend_control &backend, std::ostream &out);

    /* Closes every handle still open. */
    ~Session() { close_all(); }

    /* Closes every handle still open, as `close` does. */
    void close_all();

    Session(Session const &) = delete;
    Session &operator=(Session const &) = delete;

    /*
     * Serves what is pending at the entrypoint without blocking, as a
     * component's entrypoint runs between two handlers, then executes one
     * command given as words, which came from `place` (see command_for).
     * Returns false for `quit` and `exit`, which end the run. Throws
     * Usage_error for a malformed command, one that does not run from
     * `place`, an unknown handle or a bad number; an exception from a
     * plug-in operation is printed as `exception NAME`, except
     * Stop_signals::Stopped (Ctrl-C), which passes. From Place::CONTROL, a
     * `usb-event` that raises nothing throws Nothing_raised instead of
     * printing why. What the command prints goes to `out`; without it, to
     * the session's stream.
     */
    bool execute(Words const &words, Place place, std::ostream &out);
    bool execute(Words const &words, Place place);

    /*
     * One command line, as a script line is written: its commands separated
     * by `;` (see split_commands), each run as execute() runs its words, in
     * order, with what they print going to `out` instead of the session's
     * stream, and to the file system `*file_system` (a number, fs0 first;
     * null: the session's), which a `use` in the line changes for this caller
     * alone; a blank or
     * comment line runs nothing. This is how a mount's control file runs what
     * a client writes, each conversation with a file system of its own: with
     * Place::CONTROL, `quit`, `exit` and the commands that wait (`wait`,
     * `usb-drain`) are refused with a Usage_error that gives the reason, as is
     * any malformed command. Every command's form is checked before the first runs, so a
     * line with one that cannot run runs nothing; what a command printed
     * before it failed at its run stays on `out`, and the commands after it
     * do not run. Returns false when one ended the run. Handles and transfer
     * numbers are the session's, shared by every caller; the output of one
     * line is its caller's alone.
     */
    bool run_line(std::string_view line, Place place, std::ostream &out,
                  std::size_t *file_system = nullptr);

    /* The forms of the commands the session itself runs, in the order help lists them. */
    static std::span<Command const> commands();

    /* Lists directory `path` of the file system in use, as read_records does. */
    Records_read list(std::string const &path,
                      std::function<void(Vfs::Dirent const &)> const &entry);

    /* The handles open now, as commands name them: h1, h2, ... */
    std::vector<std::string> handle_names() const;

    /* The transfers outstanding now, as usb-cancel takes them: t1, t2, ... */
    std::vector<std::string> transfer_names() const { return _usb.outstanding_names(); }

    /* The mounted file systems' numbers, as `use` takes them: 0, 1, ... */
    std::vector<std::string> file_system_numbers() const;

    /* The file system `use` chose, as fsN; "" before any `use`. */
    std::string chosen_file_system() const;

    /* Signal-to-wake-up times of the backend's raises that `wait`s saw, in microseconds. */
    std::vector<double> const &latencies_us() const { return _latencies_us; }

    /* How many `wait`s ended in a timeout. */
    std::size_t wait_timeouts() const { return _wait_timeouts; }

    /* Serves the signals pending, then answers whether the first file open is read-ready. */
    bool file_ready();

    Usb_commands const &usb() const { return _usb; }
    Usb_commands &usb() { return _usb; }

    /* The run ends: transfers still outstanding are cancelled (see Usb_commands::leave). */
    void leave() { _usb.leave(_out); }

private:
    struct Open_handle {
        Vfs::Vfs_handle *handle;
        std::size_t mount;
        bool directory;
    };

    Vfs::File_system &_fs() const { return *_mounts.all()[_current].fs; }
    std::map<unsigned, Open_handle>::iterator _handle_arg(std::string const &word);
    std::string _address(std::uint64_t address) const;
    void _register(char const *result, Vfs::Vfs_handle *handle, bool directory, std::ostream &out);

    void _serve_pending(Place place);
    void _list_mounts(std::ostream &out);
    void _use(Words const &w, std::ostream &out);
    void _stat(Words const &w, std::ostream &out);
    void _leaf_path(Words const &w, std::ostream &out);
    void _watch(Words const &w, std::ostream &out);
    void _open(Words const &w, std::ostream &out);
    void _opendir(Words const &w, bool link, std::ostream &out);
    void _read(Words const &w, std::ostream &out);
    void _write(Words const &w, std::ostream &out);
    void _seek(Words const &w, std::ostream &out);
    void _ready(Words const &w, std::ostream &out);
    void _notify(Words const &w, std::ostream &out);
    void _sync(Words const &w, std::ostream &out);
    void _truncate(Words const &w, std::ostream &out);
    void _touch(Words const &w, std::ostream &out);
    void _mkdir(Words const &w, std::ostream &out);
    void _close(Words const &w, std::ostream &out);
    void _ls(Words const &w, std::ostream &out);
    void _wait(Words const &w, std::ostream &out);
    bool _file_ready();
    void _usb_event(std::ostream &out);
    void _fail_alloc(Words const &w, std::ostream &out);
    void _help(Words const &w, std::ostream &out);

    Host_env &_env;
    Mounts const &_mounts;
    Backend_control &_backend;
    std::ostream &_out; /* where a command prints when its caller names nowhere else */
    std::size_t _current = 0;
    unsigned _next_handle = 1;
    std::map<unsigned, Open_handle> _handles;
    std::vector<double> _latencies_us;
    std::size_t _wait_timeouts = 0;
    std::chrono::steady_clock::time_point _measured_raise; /* the raise measured last */
    Usb_commands _usb;
    Place _place = Place::PROMPT; /* where the command running came from */
    bool _ended = false;          /* `quit` or `exit` ran */
    bool _chosen = false;         /* `use` ran */
};
