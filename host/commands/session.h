#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <backend_control.h>
#include <vfs/dirent.h>

#include "commands/usb_commands.h"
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
     * command given as words. Returns false for `quit` and `exit`, which end
     * the run. Throws Usage_error for a malformed command, an unknown handle
     * or a bad number; an exception from a plug-in operation is printed as
     * `exception NAME`, except Stop_signals::Stopped (Ctrl-C), which passes.
     */
    bool execute(std::vector<std::string> const &words);

    /*
     * Lists directory `path` of the file system in use through the plug-in's
     * opendir and the reads of its handle, which is closed again: `entry`
     * gets each entry before the end entry (4096 at the most). `opened` is
     * the opendir result, `read` that of a read that failed, or READ_OK.
     */
    struct Listing {
        Vfs::Opendir_result opened;
        Vfs::Read_result read;
    };
    Listing list(std::string const &path, std::function<void(Vfs::Dirent const &)> const &entry);

    /* The handles open now, as commands name them: h1, h2, ... */
    std::vector<std::string> handle_names() const;

    /* Signal-to-wake-up times of the backend's raises that `wait`s saw, in microseconds. */
    std::vector<double> const &latencies_us() const { return _latencies_us; }

private:
    struct Open_handle {
        Vfs::Vfs_handle *handle;
        std::size_t mount;
        bool directory;
    };

    using Words = std::vector<std::string>;

    Vfs::File_system &_fs() const { return *_mounts.all()[_current].fs; }
    std::map<unsigned, Open_handle>::iterator _handle_arg(std::string const &word);
    std::string _address(std::uint64_t address) const;
    void _register(char const *result, Vfs::Vfs_handle *handle, bool directory);

    void _serve_pending();
    void _run(Words const &w);
    void _stat(Words const &w);
    void _leaf_path(Words const &w);
    void _watch(Words const &w);
    void _open(Words const &w);
    void _opendir(Words const &w, bool link);
    void _read(Words const &w);
    void _write(Words const &w);
    void _ls(Words const &w);
    void _wait(Words const &w);
    bool _file_ready();
    void _help(Words const &w);

    Host_env &_env;
    Mounts const &_mounts;
    Backend_control &_backend;
    std::ostream &_out;
    std::size_t _current = 0;
    unsigned _next_handle = 1;
    std::map<unsigned, Open_handle> _handles;
    std::vector<double> _latencies_us;
    std::chrono::steady_clock::time_point _measured_raise; /* the raise measured last */
    Usb_commands _usb;
};
