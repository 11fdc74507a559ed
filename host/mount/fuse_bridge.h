#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <backend_control.h>
#include <fuse_lowlevel.h>
#include <hosted/entrypoint.h>

#include "commands/session.h"
#include "mount/connection.h"
#include "mount/control_connection.h"
#include "mount/directory_connection.h"
#include "mount/mount_nodes.h"
#include "mount/node_table.h"
#include "mount/open_queue.h"
#include "plugins/host_env.h"
#include "plugins/mounts.h"

/*
 * What the user adds to the FUSE session: mount options in FUSE's own form
 * (`-o allow_other,ro`) and FUSE's debugging output.
 */
struct Fuse_settings {
    std::string options;
    bool debug = false;
};

/* The name of a FUSE operation as a template argument, for its log lines. */
template <std::size_t N>
struct Operation_name {
    constexpr Operation_name(char const (&name)[N]) {
        for (std::size_t i = 0; i < N; ++i)
            text[i] = name[i];
    }
    char text[N];
};

/*
 * Serves the mounted file systems to Linux through FUSE, on the entrypoint's
 * thread: the session's descriptor joins the entrypoint's wait, and every
 * request runs there, between signal dispatches. The mount's own nodes, its
 * root with several file systems and the control file, are Mount_nodes'.
 *
 * The bridge keeps the FUSE session, its operations record, the node table
 * and the opens' turns. Each open file is a Connection (a plug-in file, a
 * plug-in directory or the control file) that serves the requests on it; a
 * plug-in's comes with one plug-in handle from the host's heap, which its
 * release closes. Destroying the bridge unmounts and releases every
 * connection still open.
 *
 * A plug-in's open may wait (the libusb file system's waits for its device
 * and serves the entrypoint meanwhile, which serves the next requests nested
 * inside it). So the requests that open a plug-in handle (open, create, and
 * a change of length or time by path) take turns (see Open_queue): one at a
 * time per file system, a bounded number at once, the others in arrival
 * order once one returns, while every other request is answered as it
 * comes. A FUSE interrupt answers such a request with EINTR at once,
 * whether it waits its turn or runs; one that runs is ended by an exception
 * thrown from the bridge's descriptor handler, which passes up through the
 * plug-in's open (which undoes what it built) and is caught where that
 * request started.
 * `stop` does the same for all of them, with ECANCELED, and so does the end
 * of the session. A client's poll reports the handle's read_ready and
 * write_ready; when the VFS user is woken, every waiting poll whose handle is
 * read-ready is notified. An exception from a plug-in operation is logged and
 * answered with its errno (see errno_map.h).
 *
 * Each open of the control file is a conversation (see control_file.h) whose
 * lines run on one Session, from the control file's place, so handles and
 * transfers are shared by every conversation. A line that waits (an `open`
 * whose device is not plugged) runs as an open does: interrupted, its write
 * fails with EINTR; at a stop, with ECANCELED.
 *
 * `env`, `mounts` and `backend` must outlive the bridge.
 */
class Fuse_bridge : public Hosted::Fd_handler, Listing_source, Control_lines {
public:
    /*
     * Mounts at `mount_point` and answers the kernel's first request, which
     * sets the session up; throws Mount_error, and then nothing stays
     * mounted. The kernel checks permissions (default_permissions) whatever
     * `settings` add, so with allow_other the control file, its owner's
     * only, stays the mounting user's.
     */
    Fuse_bridge(std::string const &mount_point, Fuse_settings const &settings, Host_env &env,
                Mounts const &mounts, Backend_control &backend);
    ~Fuse_bridge() override;

    Fuse_bridge(Fuse_bridge const &) = delete;
    Fuse_bridge &operator=(Fuse_bridge const &) = delete;

    /* Whether the session ended: the mount went away. */
    bool exited() const { return fuse_session_exited(_session) != 0; }

    /*
     * Hosted::Fd_handler: serves one request, which it reads, or which a
     * wait that reads descriptors read into a buffer of `read_buffer`.
     */
    void handle_fd() override;
    Orbeln::Byte_range_ptr read_buffer() override;
    void handle_read(Orbeln::Byte_range_ptr const &buffer, long result) override;

    /*
     * The host stops serving: opens that wait their turn or arrive from now
     * on are refused, and the ones running are ended (this throws, on their
     * behalf, when called inside their wait).
     */
    void stop();

private:
    /*
     * What a request handler leaves to answer: an errno (0: success without
     * data), or ANSWERED when it replied itself or keeps the request.
     */
    using Answer = int;
    static constexpr Answer ANSWERED = -1;

    using Node = Node_table::Node;

    /* What a setattr changes of a plug-in file: its length, its modification time. */
    struct Changes {
        std::optional<std::uint64_t> length;
        std::optional<Vfs::Timestamp> time;
    };

    /*
     * A request that opens a plug-in handle and may wait there: an open, a
     * create, or a setattr by path (open, change, close).
     */
    struct Waiting_open {
        enum class Kind { OPEN, CREATE, SETATTR };
        Kind kind;
        fuse_req_t req;
        Node node;
        fuse_file_info fi;
        Changes changes{};
        bool interrupted = false;
    };

    /*
     * A request that runs and may wait inside: an open (lives in the frame of
     * `_run`) or a line of a control file (`open` null; lives in the frame of
     * `run_line`, and its write or flush answers). Innermost last in
     * `_running`.
     */
    struct Running_open {
        Waiting_open *open;
        fuse_req_t req;
        bool answered = false;
        bool end = false;
        /* A control line's: it was interrupted; why it ended. */
        bool interrupted = false;
        int error = 0;
    };

    /* Thrown from inside a running open's wait to end it. */
    struct Open_ended {};

    /*
     * An open file: its connection, shared by the requests running on it so
     * that a release served inside one (a control line waits) ends it only
     * when they are done; and the poll handle of a client that waits for it
     * to turn readable.
     */
    struct Open_file {
        std::shared_ptr<Connection> connection;
        fuse_pollhandle *poll = nullptr;
    };

    /* The entry point of FUSE operation `Name`, which `Handler` serves. */
    template <Operation_name Name, auto Handler>
    struct Served;

    static fuse_lowlevel_ops const &_operations();
    static Fuse_bridge &_of(fuse_req_t req);

    /* Logs the exception being handled, which left `operation`; returns its errno. */
    static int _failed(char const *operation);

    Vfs::File_system &_fs(std::size_t mount) const { return *_mounts.all()[mount].fs; }
    std::optional<Node> _child(fuse_ino_t parent, char const *name) const;
    int _attr(Node const &node, struct stat &out) const;
    /* The attributes of the node `ino`; ENOENT for an id the table never gave. */
    int _attr(fuse_ino_t ino, struct stat &out) const;
    int _entry(Node const &node, fuse_entry_param &out);
    /* The connection of an open file; null for a handle the bridge never gave. */
    std::shared_ptr<Connection> _connection(fuse_file_info const *fi);
    /* Opens `connection` as `fi`'s file and answers `req`; releases it when the client is gone. */
    void _reply_open(fuse_req_t req, fuse_file_info *fi, std::shared_ptr<Connection> connection);
    std::uint64_t _add(std::shared_ptr<Connection> connection);
    void _remove(std::uint64_t fh);
    void _notify_ready();

    /* Listing_source */
    Listed_entry entry(Node const &dir, Vfs::Vfs_handle *handle, std::uint64_t index) override;

    /* Control_lines: as the command language runs a line there, in the request that brought it. */
    void run_line(fuse_req_t req, std::string_view line, std::ostream &out,
                  std::size_t &file_system) override;
    void lines_ran() override { _notify_ready(); }

    /* Logs the nodes of each file system's root that Linux cannot name, which no listing shows. */
    void _report_names();

    /* Answers the kernel's first request; throws Mount_error when the session ends there. */
    void _init_session(std::string const &mount_point);

    Answer _admit(Waiting_open open);
    /* Runs the opens whose turn it is, unless a control line runs (they wait for its end). */
    void _take_turns();
    bool _in_control_line() const { return !_running.empty() && !_running.back()->open; }
    void _run(Waiting_open &open);
    /* Answers an open that succeeded, its handle now `file`'s, which a release ends. */
    void _answer(Waiting_open &open, std::shared_ptr<Connection> const &file);
    /*
     * Makes `changes` through `file` (which may be null when there are none),
     * then answers `req` with the node's attributes.
     */
    void _change(fuse_req_t req, Node const &node, Connection *file, Changes const &changes);
    /* Whether the plug-in's flags let the node's time change, which needs no open to know. */
    bool _writeable(Node const &node) const;
    void _settle();

    /* After a request of `res` bytes was served, or a read gave the error -`res`. */
    void _served(int res);
    /* Ends a request that runs with `error`. */
    void _end(Running_open &running, int error);
    void _end_running(int error);
    void _end_innermost();
    static void _interrupted(fuse_req_t req, void *bridge);

    /* The requests, each with the arguments libfuse gives. */
    Answer _lookup(fuse_req_t req, fuse_ino_t parent, char const *name);
    Answer _getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *);
    Answer _setattr(fuse_req_t req, fuse_ino_t ino, struct stat *, int to_set, fuse_file_info *fi);
    Answer _unlink(fuse_req_t req, fuse_ino_t parent, char const *name);
    Answer _rename(fuse_req_t req, fuse_ino_t parent, char const *name, fuse_ino_t new_parent,
                   char const *new_name, unsigned flags);
    Answer _open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi);
    Answer _read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info *fi);
    Answer _write(fuse_req_t req, fuse_ino_t, char const *buf, size_t size, off_t off,
                  fuse_file_info *fi);
    Answer _release(fuse_req_t req, fuse_ino_t, fuse_file_info *fi);
    Answer _flush(fuse_req_t req, fuse_ino_t, fuse_file_info *fi);
    Answer _fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info *fi);
    Answer _opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi);
    Answer _readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info *fi);
    Answer _poll(fuse_req_t req, fuse_ino_t, fuse_file_info *fi, fuse_pollhandle *ph);
    Answer _lseek(fuse_req_t req, fuse_ino_t ino, off_t off, int whence, fuse_file_info *);

    /*
     * Requests that make a node reach the plug-in as the open operations
     * with create: create as open with OPEN_MODE_CREATE, mkdir as opendir
     * and symlink as openlink with create true. A node that cannot be
     * created there (the mount's own nodes, a file system's root) is EPERM.
     */
    Answer _new_child(fuse_ino_t parent, char const *name, Node &out) const;
    Answer _create(fuse_req_t req, fuse_ino_t parent, char const *name, mode_t, fuse_file_info *fi);
    Answer _mkdir(fuse_req_t req, fuse_ino_t parent, char const *name, mode_t);
    Answer _symlink(fuse_req_t req, char const *target, fuse_ino_t parent, char const *name);

    Host_env &_env;
    Mounts const &_mounts;
    Backend_control &_backend;
    Mount_nodes const _own;
    Node_table _nodes;
    std::map<std::uint64_t, Open_file> _files;
    std::uint64_t _next_fh = 1;
    /* Files with a poll handle waiting for read readiness. */
    std::set<std::uint64_t> _polling;
    fuse_session *_session = nullptr;

    /*
     * The receive buffer of each level of nested request handling, kept from
     * one request to the next (the opens' turns bound the levels).
     */
    std::deque<fuse_buf> _buffers;
    std::size_t _depth = 0;

    /*
     * What the wait reads requests into: a buffer per request armed or
     * running, kept for the next. As large as libfuse's own, which holds the
     * largest write the kernel sends (256 pages) and a page of headers.
     */
    static constexpr std::size_t WAIT_BUFFER_BYTES = 257 * 4096;
    std::vector<std::unique_ptr<char[]>> _wait_buffers;
    std::vector<char *> _spare_buffers;
    bool _kernel_refused_buffers = false;

    /* The commands of the control files: one session, its handles shared by every conversation. */
    Session _commands;

    Open_queue<Waiting_open> _opens;
    std::vector<Running_open *> _running;
    /* An interrupt was recorded since the last `_settle`. */
    bool _interrupts = false;
    bool _stopping = false;
};
