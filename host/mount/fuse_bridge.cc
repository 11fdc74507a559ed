#include "mount/fuse_bridge.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include <vfs/dirent.h>

#include "base/exception_name.h"
#include "base/text_format.h"
#include "mount/attributes.h"
#include "mount/errno_map.h"
#include "mount/mount_point.h"
#include "plugins/directory_records.h"

namespace {

/*
 * libfuse's messages, which may come in pieces of a line: while mounting,
 * the last line is kept for the error; afterwards each line is printed.
 * libfuse offers no user data with its log hook, hence the file-local state.
 */
bool keep_fuse_message = true;
std::string last_fuse_message;
// Text received since the last line end, held until a newline completes the line.
std::string fuse_line;

/*
 * A libfuse message in vfs-host's form: without the names libfuse puts in
 * front ("fuse: ", "error: "), and what it quotes `so' quoted "so".
 */
std::string own_words(std::string_view message) {
    // Each prefix goes at most once and in this order: "fuse: error: x" becomes "x", but "error:
    // fuse: x" becomes "fuse: x".
    for (std::string_view const prefix : {"fuse: ", "error: "})
        if (message.starts_with(prefix))
            message.remove_prefix(prefix.size());
    std::size_t const open = message.find('`');
    // The search starts at the opening quote, so an apostrophe earlier in the text is not taken
    // for the closing one. Without an opening quote this is npos too, and one test covers both
    // cases.
    std::size_t const close = open == std::string_view::npos ? open : message.find('\'', open);
    if (close == std::string_view::npos)
        return std::string(message);
    // Only the first quoted piece changes. In "bad option `foo' given" open is 11 and close is 15,
    // so the piece starts at 12 and has 15 - 11 - 1 = 3 characters.
    return std::string(message.substr(0, open)) +
           quoted(std::string(message.substr(open + 1, close - open - 1))) +
           std::string(message.substr(close + 1));
}

void log_fuse(fuse_log_level, char const *fmt, va_list ap) {
    char text[512];
    std::vsnprintf(text, sizeof(text), fmt, ap);
    fuse_line += text;
    // One call may complete several lines or none: "ab\ncd" gives the line "ab" and leaves "cd"
    // for the next call.
    for (std::size_t end; (end = fuse_line.find('\n')) != std::string::npos;) {
        std::string const line = own_words(std::string_view(fuse_line).substr(0, end));
        if (keep_fuse_message)
            last_fuse_message = line;
        else
            std::cerr << "vfs-host: fuse: " << line << std::endl;
        // The newline goes as well; left in place, it would be found again at once and the loop
        // would not end.
        fuse_line.erase(0, end + 1);
    }
}

/*
 * What is written to standard error while the object lives, kept in a file
 * in memory instead: fusermount3, which libfuse runs to mount for an
 * unprivileged user, says there why it refuses. A file, not a pipe, so that
 * a fusermount3 that stays (auto_unmount) can neither block nor meet a closed
 * pipe. Standard error is as before when `lines` is called, or at the end.
 */
class Stderr_capture {
public:
    Stderr_capture()
        : _file(memfd_create("vfs-host-stderr", MFD_CLOEXEC)), _saved(_file >= 0 ? dup(2) : -1) {
        if (_saved >= 0)
            dup2(_file, 2);
    }
    ~Stderr_capture() {
        _restore();
        if (_file >= 0)
            close(_file);
    }

    Stderr_capture(Stderr_capture const &) = delete;
    Stderr_capture &operator=(Stderr_capture const &) = delete;

    /* The lines written so far (their first 64 KiB); standard error is restored. */
    std::vector<std::string> lines() {
        _restore();
        std::string text;
        char piece[4096];
        for (off_t at = 0; _file >= 0 && text.size() < 64 * 1024;) {
            ssize_t const n = pread(_file, piece, sizeof piece, at);
            if (n <= 0)
                break;
            text.append(piece, std::size_t(n));
            at += n;
        }
        std::vector<std::string> lines;
        for (std::size_t start = 0; start < text.size();) {
            std::size_t const end = std::min(text.find('\n', start), text.size());
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }

private:
    void _restore() {
        if (_saved < 0)
            return;
        dup2(_saved, 2);
        close(_saved);
        _saved = -1;
    }

    int const _file;
    int _saved;
};

/* The file system's own node of that name wins over the control file. */
bool control_file_free(Mounts const &mounts) {
    // Only a single file system shares its root directory with the control file. An empty list
    // passes here too: checked_count refuses it, whichever of the two constructor arguments is
    // evaluated first.
    if (mounts.all().size() != 1)
        return true;
    Vfs::Directory_service::Stat st{};
    std::string const path = std::string("/") + Mount_nodes::CONTROL_NAME;
    // Any answer but STAT_OK counts as a free name, failures included.
    if (mounts.all()[0].fs->stat(path.c_str(), st) != Vfs::STAT_OK)
        return true;
    std::cerr << "vfs-host: the file system has a node " << Mount_nodes::CONTROL_NAME
              << ": no control file" << std::endl;
    return false;
}

// Runs in the constructor's initializer list, so an empty configuration is refused before there is
// a session or a mount to undo.
std::size_t checked_count(Mounts const &mounts) {
    if (mounts.all().empty())
        throw Mount_error("the configuration mounts no file system");
    return mounts.all().size();
}

} // namespace

Fuse_bridge::Fuse_bridge(std::string const &mount_point, Fuse_settings const &settings,
                         Host_env &env, Mounts const &mounts, Backend_control &backend)
    : _env(env), _mounts(mounts), _backend(backend),
      _own(checked_count(mounts), control_file_free(mounts), std::time(nullptr)),
      _nodes(_own.root()), _commands(env, mounts, backend, std::cerr), _opens(mounts.all().size()) {
    _report_names();

    fuse_set_log_func(log_fuse);
    keep_fuse_message = true;
    last_fuse_message.clear();
    fuse_line.clear();
    std::string options = "default_permissions,fsname=vfs-host,subtype=vfs-host";
    if (!settings.options.empty())
        options += "," + settings.options;
    std::vector<char const *> argv{"vfs-host", "-o", options.c_str()};
    if (settings.debug)
        argv.push_back("-d");
    fuse_args args =
        FUSE_ARGS_INIT(static_cast<int>(argv.size()), const_cast<char **>(argv.data()));
    _session = fuse_session_new(&args, &_operations(), sizeof(fuse_lowlevel_ops), this);
    fuse_opt_free_args(&args);
    if (!_session)
        throw Mount_error("cannot start a FUSE session: " + last_fuse_message);
    std::vector<std::string> said;
    int mounted;
    {
        Stderr_capture capture;
        mounted = fuse_session_mount(_session, mount_point.c_str());
        said = capture.lines();
    }
    /* What fusermount3 said goes on to standard error, but for the line that says why it failed. */
    std::string why = last_fuse_message;
    if (mounted != 0 && why.empty() && !said.empty()) {
        why = said.back();
        said.pop_back();
    }
    for (std::string const &line : said)
        std::cerr << line << std::endl;
    if (mounted != 0) {
        fuse_session_destroy(_session);
        throw Mount_error("cannot mount on " + mount_point + ": " +
                          (why.empty() ? "the mount failed and says no reason" : why));
    }
    try {
        _init_session(mount_point);
        keep_fuse_message = false;
        int const fd = fuse_session_fd(_session);
        /* A wait that reads the descriptor needs it blocking; one that polls it, not. */
        if (!_env.entrypoint().reads_descriptors())
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        _env.entrypoint().watch_fd(fd, *this);
    } catch (...) {
        fuse_session_unmount(_session);
        fuse_session_destroy(_session);
        for (fuse_buf &b : _buffers)
            std::free(b.mem);
        throw;
    }
    _env.user().on_wake_up([this] { _notify_ready(); });
}

Fuse_bridge::~Fuse_bridge() {
    _stopping = true;
    _end_running(ECANCELED);
    _env.user().on_wake_up({});
    _env.entrypoint().unwatch_fd(fuse_session_fd(_session));
    fuse_session_unmount(_session);
    for (auto &[fh, file] : _files)
        if (file.poll)
            fuse_pollhandle_destroy(file.poll);
    _files.clear();
    fuse_session_destroy(_session);
    for (fuse_buf &b : _buffers)
        std::free(b.mem);
    keep_fuse_message = true;
}

void Fuse_bridge::_init_session(std::string const &mount_point) {
    /* The descriptor blocks still: the kernel sends its first request as the mount is made. */
    _buffers.emplace_back();
    int res;
    do
        res = fuse_session_receive_buf(_session, &_buffers.front());
    while (res == -EINTR);
    // Processing the first request can end the session as well, for example when the protocol
    // versions do not fit. That is why exited() is asked afterwards, besides the test for 0
    // (session over) and negative errnos.
    if (res > 0)
        fuse_session_process_buf(_session, &_buffers.front());
    if (res <= 0 || exited())
        throw Mount_error("cannot mount on " + mount_point + ": FUSE could not set the session up" +
                          (last_fuse_message.empty() ? std::string() : ": " + last_fuse_message));
}

namespace {

/* One level of nested request handling, for as long as it lasts; an exception ends it too. */
struct Nested {
    std::size_t &depth;
    explicit Nested(std::size_t &d) : depth(d) { ++depth; }
    ~Nested() { --depth; }
    Nested(Nested const &) = delete;
    Nested &operator=(Nested const &) = delete;
};

} // namespace

void Fuse_bridge::handle_fd() {
    /*
     * A plug-in operation may serve the entrypoint while it waits (an open
     * waits for its device), so this can run nested inside another request:
     * each level reads into a buffer of its own, which stays for the next
     * request at that level.
     */
    if (_depth == _buffers.size())
        _buffers.emplace_back();
    fuse_buf &buf = _buffers[_depth];
    int res;
    {
        Nested const level(_depth);
        res = fuse_session_receive_buf(_session, &buf);
        if (res > 0)
            fuse_session_process_buf(_session, &buf);
    }
    _served(res);
}

Orbeln::Byte_range_ptr Fuse_bridge::read_buffer() {
    if (_kernel_refused_buffers)
        return {nullptr, 0};
    if (_spare_buffers.empty()) {
        _wait_buffers.emplace_back(new char[WAIT_BUFFER_BYTES]);
        _spare_buffers.push_back(_wait_buffers.back().get());
    }
    char *const buffer = _spare_buffers.back();
    _spare_buffers.pop_back();
    return {buffer, WAIT_BUFFER_BYTES};
}

void Fuse_bridge::handle_read(Orbeln::Byte_range_ptr const &buffer, long result) {
    /* The buffer is the request's until it is answered, nested requests included. */
    struct Spare {
        std::vector<char *> &spare;
        char *buffer;
        ~Spare() { spare.push_back(buffer); }
    } const spare{_spare_buffers, buffer.start};
    if (result == -EINVAL) {
        /* The kernel finds the buffer too small for its requests: the handler reads from now on. */
        _kernel_refused_buffers = true;
        return;
    }
    fuse_buf buf{};
    buf.mem = buffer.start;
    buf.size = result > 0 ? static_cast<std::size_t>(result) : 0;
    int const res = static_cast<int>(result);
    if (res > 0) {
        Nested const level(_depth);
        fuse_session_process_buf(_session, &buf);
    }
    _served(res);
}

void Fuse_bridge::_served(int res) {
    /* A request interrupted before it was read is gone (ENOENT): nothing to answer. */
    if (res < 0 && res != -EINTR && res != -EAGAIN && res != -ENOENT)
        fuse_session_exit(_session);
    if (exited())
        return stop();
    _settle();
    _end_innermost();
    /* Opens that waited for a control line's end take their turns once it is answered. */
    _take_turns();
}

// The user data is the `this` pointer that the constructor gave to fuse_session_new.
Fuse_bridge &Fuse_bridge::_of(fuse_req_t req) {
    return *static_cast<Fuse_bridge *>(fuse_req_userdata(req));
}

// Must be called from within a catch block, because outside one there is no current exception to
// name or map.
int Fuse_bridge::_failed(char const *operation) {
    std::exception_ptr const e = std::current_exception();
    std::cerr << "vfs-host: " << operation << ": exception " << exception_name(e) << std::endl;
    return errno_of(e);
}

/* Calls the handler; what it leaves to answer, or an exception's errno, is the reply. */
template <Operation_name Name, typename... Args, int (Fuse_bridge::*Handler)(fuse_req_t, Args...)>
struct Fuse_bridge::Served<Name, Handler> {
    // The argument list is deduced from the handler, which gives this function the signature of
    // its slot in fuse_lowlevel_ops. Everything thrown is caught here, as the callers above are
    // libfuse's C frames.
    static void call(fuse_req_t req, Args... args) {
        Answer answer;
        try {
            answer = (_of(req).*Handler)(req, args...);
        } catch (...) {
            answer = _failed(Name.text);
        }
        // A reply frees the request, so one that the handler answered or kept must not be touched
        // here. An answer of 0 goes out as plain success.
        if (answer != ANSWERED)
            fuse_reply_err(req, answer);
    }
};

namespace {

/* An operation the VFS has no counterpart for, refused with `Error`. */
template <int Error>
struct Refused {
    // Accepts whatever arguments follow the request, so one template fits slots of different
    // signatures. With Error 0, as for fsyncdir and access, the reply is success.
    template <typename... Args>
    static void call(fuse_req_t req, Args...) {
        fuse_reply_err(req, Error);
    }
};

// A size of 0 asks how much room the list needs, which takes a reply of its own kind: the length
// 0. Any other size gets an empty list.
void list_no_attributes(fuse_req_t req, fuse_ino_t, size_t size) {
    if (size == 0)
        fuse_reply_xattr(req, 0);
    else
        fuse_reply_buf(req, nullptr, 0);
}

} // namespace

/*
 * What the VFS has no counterpart for is refused as a Linux file system
 * refuses it, never with ENOSYS: no hard links, special files or extended
 * attributes, no link to read, no space to allocate, no ioctl; a copy
 * between files falls back to reads and writes (EXDEV); a directory has
 * nothing to sync; the kernel checks access (default_permissions).
 */
fuse_lowlevel_ops const &Fuse_bridge::_operations() {
    // Built on first use and kept until the program ends. Slots not assigned stay null, and
    // libfuse deals with those operations itself.
    static fuse_lowlevel_ops const ops = [] {
        fuse_lowlevel_ops o{};
        o.lookup = Served<"lookup", &Fuse_bridge::_lookup>::call;
        o.getattr = Served<"getattr", &Fuse_bridge::_getattr>::call;
        o.setattr = Served<"setattr", &Fuse_bridge::_setattr>::call;
        o.readlink = Refused<EINVAL>::call;
        o.mknod = Refused<EPERM>::call;
        o.mkdir = Served<"mkdir", &Fuse_bridge::_mkdir>::call;
        o.unlink = Served<"unlink", &Fuse_bridge::_unlink>::call;
        // Files and directories are removed by the same plug-in call, so rmdir shares the handler
        // of unlink.
        o.rmdir = Served<"rmdir", &Fuse_bridge::_unlink>::call;
        o.symlink = Served<"symlink", &Fuse_bridge::_symlink>::call;
        o.rename = Served<"rename", &Fuse_bridge::_rename>::call;
        o.link = Refused<EPERM>::call;
        o.open = Served<"open", &Fuse_bridge::_open>::call;
        o.read = Served<"read", &Fuse_bridge::_read>::call;
        o.write = Served<"write", &Fuse_bridge::_write>::call;
        o.flush = Served<"flush", &Fuse_bridge::_flush>::call;
        o.release = Served<"release", &Fuse_bridge::_release>::call;
        o.fsync = Served<"fsync", &Fuse_bridge::_fsync>::call;
        o.opendir = Served<"opendir", &Fuse_bridge::_opendir>::call;
        o.readdir = Served<"readdir", &Fuse_bridge::_readdir>::call;
        o.releasedir = Served<"releasedir", &Fuse_bridge::_release>::call;
        o.fsyncdir = Refused<0>::call;
        o.setxattr = Refused<EPERM>::call;
        o.getxattr = Refused<ENODATA>::call;
        o.listxattr = list_no_attributes;
        o.removexattr = Refused<ENODATA>::call;
        o.access = Refused<0>::call;
        o.create = Served<"create", &Fuse_bridge::_create>::call;
        o.ioctl = Refused<ENOTTY>::call;
        o.poll = Served<"poll", &Fuse_bridge::_poll>::call;
        o.fallocate = Refused<EOPNOTSUPP>::call;
        o.copy_file_range = Refused<EXDEV>::call;
        o.lseek = Served<"lseek", &Fuse_bridge::_lseek>::call;
        return o;
    }();
    return ops;
}

// An unknown parent and a name that _own gives no node for both end as nullopt, which _lookup,
// _unlink and _rename answer with ENOENT. The plug-in is not asked here; _lookup learns from the
// stat in _entry whether the node exists.
std::optional<Fuse_bridge::Node> Fuse_bridge::_child(fuse_ino_t parent, char const *name) const {
    Node const *const p = _nodes.node(parent);
    return p ? _own.child(*p, name) : std::nullopt;
}

// The mount's own nodes are answered by _own and never reach a plug-in. For the others owned() has
// to follow stat_of, whose result overwrites the whole structure.
int Fuse_bridge::_attr(Node const &node, struct stat &out) const {
    if (_own.attributes(node, out))
        return 0;
    Vfs::Directory_service::Stat st{};
    if (int const e = errno_of(_fs(node.mount).stat(node.path.c_str(), st)))
        return e;
    out = stat_of(st);
    _own.owned(out);
    return 0;
}

int Fuse_bridge::_attr(fuse_ino_t ino, struct stat &out) const {
    Node const *const node = _nodes.node(ino);
    return node ? _attr(*node, out) : ENOENT;
}

// The attributes come first, so that no number is asked from the table for a node whose stat
// fails.
int Fuse_bridge::_entry(Node const &node, fuse_entry_param &out) {
    out = {};
    if (int const e = _attr(node, out.attr))
        return e;
    out.ino = _nodes.id_of(node);
    out.attr.st_ino = out.ino;
    /* No caching: every question reaches the plug-in. */
    out.attr_timeout = 0;
    out.entry_timeout = 0;
    return 0;
}

std::shared_ptr<Connection> Fuse_bridge::_connection(fuse_file_info const *fi) {
    auto const it = fi ? _files.find(fi->fh) : _files.end();
    return it == _files.end() ? nullptr : it->second.connection;
}

std::uint64_t Fuse_bridge::_add(std::shared_ptr<Connection> connection) {
    std::uint64_t const fh = _next_fh++;
    _files.emplace(fh, Open_file{std::move(connection)});
    return fh;
}

void Fuse_bridge::_reply_open(fuse_req_t req, fuse_file_info *fi,
                              std::shared_ptr<Connection> connection) {
    fi->fh = _add(std::move(connection));
    if (fuse_reply_open(req, fi) != 0)
        _remove(fi->fh);
}

void Fuse_bridge::_remove(std::uint64_t fh) {
    auto const it = _files.find(fh);
    if (it == _files.end())
        return;
    fuse_pollhandle *const poll = it->second.poll;
    /* A request still running on the connection keeps it until that request ends. */
    _files.erase(it);
    _polling.erase(fh);
    if (poll)
        fuse_pollhandle_destroy(poll);
}

void Fuse_bridge::_notify_ready() {
    for (auto it = _polling.begin(); it != _polling.end();) {
        Open_file &file = _files.at(*it);
        if (!file.connection->readable()) {
            ++it;
            continue;
        }
        fuse_lowlevel_notify_poll(file.poll);
        fuse_pollhandle_destroy(file.poll);
        file.poll = nullptr;
        it = _polling.erase(it);
    }
}

Fuse_bridge::Answer Fuse_bridge::_lookup(fuse_req_t req, fuse_ino_t parent, char const *name) {
    std::optional<Node> const child = _child(parent, name);
    fuse_entry_param e;
    if (!child)
        return ENOENT;
    if (int const error = _entry(*child, e))
        return error;
    fuse_reply_entry(req, &e);
    return ANSWERED;
}

Fuse_bridge::Answer Fuse_bridge::_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *) {
    struct stat st {};
    if (int const e = _attr(ino, st))
        return e;
    // A stat does not know the table's numbers, so the one the kernel asked by is filled in. The
    // timeout of 0 below keeps the kernel from caching the reply, as in _entry.
    st.st_ino = ino;
    fuse_reply_attr(req, &st, 0);
    return ANSWERED;
}

Fuse_bridge::Answer Fuse_bridge::_setattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr,
                                          int to_set, fuse_file_info *fi) {
    Node const *const node = _nodes.node(ino);
    if (!node)
        return ENOENT;
    /*
     * A size changes by ftruncate, the modification time by
     * update_modification_timestamp; owners and modes are fixed. The VFS
     * keeps no access time: one set along with the modification time, or
     * alone on a node that may change, is taken and dropped.
     */
    constexpr int fixed = FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID;
    constexpr int times = FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW | FUSE_SET_ATTR_ATIME |
                          FUSE_SET_ATTR_ATIME_NOW;
    if ((to_set & fixed) || !(to_set & (FUSE_SET_ATTR_SIZE | times)) ||
        node->kind != Node_table::Kind::PLUGIN)
        return EPERM;
    Changes changes;
    if (to_set & FUSE_SET_ATTR_SIZE)
        changes.length = static_cast<std::uint64_t>(attr->st_size);
    if (to_set & FUSE_SET_ATTR_MTIME_NOW)
        changes.time = Vfs::Timestamp{static_cast<std::int64_t>(std::time(nullptr))};
    else if (to_set & FUSE_SET_ATTR_MTIME)
        changes.time = Vfs::Timestamp{static_cast<std::int64_t>(attr->st_mtim.tv_sec)};
    if ((to_set & times) && !_writeable(*node))
        return EPERM;
    std::shared_ptr<Connection> const file = _connection(fi);
    if (file || (!changes.length && !changes.time)) {
        _change(req, *node, file.get(), changes);
        return ANSWERED;
    }
    /* By path: open, change, close; the open may wait. */
    fuse_file_info write_only{};
    write_only.flags = O_WRONLY;
    return _admit({Waiting_open::Kind::SETATTR, req, *node, write_only, changes});
}

bool Fuse_bridge::_writeable(Node const &node) const {
    Vfs::Directory_service::Stat st{};
    return _fs(node.mount).stat(node.path.c_str(), st) == Vfs::STAT_OK && st.rwx.writeable;
}

void Fuse_bridge::_change(fuse_req_t req, Node const &node, Connection *file,
                          Changes const &changes) {
    int error = changes.length ? file->truncate(*changes.length) : 0;
    if (!error && changes.time)
        error = file->touch(*changes.time);
    struct stat st {};
    if (!error)
        error = _attr(node, st);
    if (error)
        return (void)fuse_reply_err(req, error);
    st.st_ino = _nodes.id_of(node);
    fuse_reply_attr(req, &st, 0);
}

Fuse_bridge::Answer Fuse_bridge::_unlink(fuse_req_t, fuse_ino_t parent, char const *name) {
    std::optional<Node> const child = _child(parent, name);
    if (!child)
        return ENOENT;
    // The mount's own nodes and the root of a file system cannot be removed.
    if (child->kind != Node_table::Kind::PLUGIN || child->path == "/")
        return EPERM;
    /* The interface knows no success of unlink: every answer is an error. */
    return errno_of(_fs(child->mount).unlink(child->path.c_str()));
}

Fuse_bridge::Answer Fuse_bridge::_rename(fuse_req_t, fuse_ino_t parent, char const *name,
                                         fuse_ino_t new_parent, char const *new_name,
                                         unsigned flags) {
    /* Exchanging two nodes has no counterpart; not replacing one is asked of stat first. */
    if (flags & ~RENAME_NOREPLACE)
        return EINVAL;
    std::optional<Node> const from = _child(parent, name);
    std::optional<Node> const to = _child(new_parent, new_name);
    if (!from || !to)
        return ENOENT;
    if (from->kind != Node_table::Kind::PLUGIN || to->kind != Node_table::Kind::PLUGIN ||
        from->path == "/" || to->path == "/")
        return EPERM;
    if (from->mount != to->mount)
        return EXDEV;
    Vfs::File_system &fs = _fs(from->mount);
    Vfs::Directory_service::Stat st{};
    if ((flags & RENAME_NOREPLACE) && fs.stat(to->path.c_str(), st) == Vfs::STAT_OK)
        return EEXIST;
    return errno_of(fs.rename(from->path.c_str(), to->path.c_str()));
}

Fuse_bridge::Answer Fuse_bridge::_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
    Node const *const node = _nodes.node(ino);
    if (!node)
        return ENOENT;
    if (node->kind == Node_table::Kind::MOUNTS_ROOT)
        return EISDIR;
    fi->direct_io = 1;
    fi->keep_cache = 0;
    if (node->kind == Node_table::Kind::CONTROL) {
        /* Each open is a conversation of its own. */
        _reply_open(req, fi,
                    std::make_shared<Control_connection>(static_cast<Control_lines &>(*this),
                                                         std::cerr,
                                                         (fi->flags & O_ACCMODE) != O_WRONLY));
        return ANSWERED;
    }
    return _admit({Waiting_open::Kind::OPEN, req, *node, *fi});
}

Fuse_bridge::Answer Fuse_bridge::_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off,
                                       fuse_file_info *fi) {
    auto const it = fi ? _files.find(fi->fh) : _files.end();
    if (it == _files.end())
        return EBADF;
    std::shared_ptr<Connection> const file = it->second.connection;
    bool const was_writable = file->writable();
    Answer const answer = file->read(req, size, static_cast<std::uint64_t>(off));
    /* A writer the unread output held back may poll for POLLOUT: the read lets it on. */
    if (!was_writable && file->writable() && it->second.poll) {
        fuse_lowlevel_notify_poll(it->second.poll);
        fuse_pollhandle_destroy(it->second.poll);
        it->second.poll = nullptr;
        _polling.erase(fi->fh);
    }
    return answer;
}

Fuse_bridge::Answer Fuse_bridge::_write(fuse_req_t req, fuse_ino_t, char const *buf, size_t size,
                                        off_t off, fuse_file_info *fi) {
    std::shared_ptr<Connection> const file = _connection(fi);
    return file ? file->write(req, {buf, size}, static_cast<std::uint64_t>(off)) : EBADF;
}

// Also serves releasedir, since _add numbers files and directories in one sequence.
Fuse_bridge::Answer Fuse_bridge::_release(fuse_req_t, fuse_ino_t, fuse_file_info *fi) {
    _remove(fi->fh);
    return 0;
}

Fuse_bridge::Answer Fuse_bridge::_flush(fuse_req_t req, fuse_ino_t, fuse_file_info *fi) {
    std::shared_ptr<Connection> const file = _connection(fi);
    return file ? file->flush(req) : 0;
}

Fuse_bridge::Answer Fuse_bridge::_fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info *fi) {
    std::shared_ptr<Connection> const file = _connection(fi);
    return file ? file->fsync(req) : EBADF;
}

Fuse_bridge::Answer Fuse_bridge::_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
    Node const *const node = _nodes.node(ino);
    if (!node)
        return ENOENT;
    if (node->kind == Node_table::Kind::CONTROL)
        return ENOTDIR;
    Vfs::Vfs_handle *handle = nullptr;
    if (node->kind == Node_table::Kind::PLUGIN) {
        Vfs::Opendir_result const r =
            _fs(node->mount).opendir(node->path.c_str(), false, &handle, _env.heap());
        if (int const e = errno_of(r))
            return e;
        /* A success without a handle leaves nothing to read the records through. */
        if (!handle)
            return EIO;
    }
    _reply_open(req, fi,
                std::make_shared<Directory_connection>(*node, handle ? &_fs(node->mount) : nullptr,
                                                       handle,
                                                       static_cast<Listing_source &>(*this)));
    return ANSWERED;
}

Listed_entry Fuse_bridge::entry(Node const &dir, Vfs::Vfs_handle *handle, std::uint64_t index) {
    Node const &self = dir;
    auto entry_of = [this](Node const &node, std::string name, mode_t type) {
        Listed_entry e{Listed_entry::Kind::ENTRY, std::move(name)};
        e.attr.st_ino = _nodes.id_of(node);
        e.attr.st_mode = type;
        return e;
    };
    std::size_t const own = _own.entries(self);
    if (index < own) {
        Mount_nodes::Entry const e = _own.entry(self, index);
        return entry_of(e.node, e.name, e.type);
    }
    if (dir.kind != Node_table::Kind::PLUGIN)
        return {Listed_entry::Kind::END, {}, {}};
    Vfs::Dirent d{};
    std::uint64_t count = 0;
    Vfs::Read_result const r = read_record(_fs(dir.mount), handle, index - own, d, count);
    if (r != Vfs::READ_OK || count < sizeof(d) || d.type == Vfs::DIRENT_END)
        return {Listed_entry::Kind::END, {}, {}};
    std::string const name(d.name_text());
    /* A name Linux cannot show: empty, one with a slash in it, or one of the two it reserves. */
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return {Listed_entry::Kind::SKIP, name, {}};
    return entry_of({Node_table::Kind::PLUGIN, dir.mount, child_path(dir.path, name.c_str())}, name,
                    d.node_type() == Vfs::DIRECTORY ? S_IFDIR : S_IFREG);
}

void Fuse_bridge::_report_names() {
    for (std::size_t mount = 0; mount < _mounts.all().size(); ++mount) {
        Vfs::Vfs_handle *handle = nullptr;
        if (_fs(mount).opendir("/", false, &handle, _env.heap()) != Vfs::OPENDIR_OK || !handle)
            continue;
        Node const root = Mount_nodes::fs_root(mount);
        for (std::uint64_t index = _own.entries(root);; ++index) {
            Listed_entry const e = entry(root, handle, index);
            if (e.kind == Listed_entry::Kind::END)
                break;
            if (e.kind == Listed_entry::Kind::SKIP)
                std::cerr << "vfs-host: fs" << mount << ": the node " << quoted(e.name)
                          << " has no Linux name ("
                          << (e.name.empty()                          ? "empty"
                              : e.name.find('/') != std::string::npos ? "a slash in it"
                                                                      : "reserved")
                          << "); the mount leaves it out" << std::endl;
        }
        _fs(mount).close(handle);
    }
}

Fuse_bridge::Answer Fuse_bridge::_readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t off,
                                          fuse_file_info *fi) {
    std::shared_ptr<Connection> const dir = _connection(fi);
    return dir ? dir->readdir(req, size, static_cast<std::uint64_t>(off)) : EBADF;
}

Fuse_bridge::Answer Fuse_bridge::_lseek(fuse_req_t req, fuse_ino_t ino, off_t off, int whence,
                                        fuse_file_info *) {
    /* Only SEEK_DATA and SEEK_HOLE reach here: a file is data up to its size. */
    struct stat st {};
    if (int const e = _attr(ino, st))
        return e;
    if (whence != SEEK_DATA && whence != SEEK_HOLE)
        return EINVAL;
    // With a size of 100, offset 40 gives 40 for SEEK_DATA and 100 for SEEK_HOLE, the end counting
    // as a hole, and offset 100 gives ENXIO. An empty file gives ENXIO for every offset.
    if (off < 0 || off >= st.st_size)
        return ENXIO;
    fuse_reply_lseek(req, whence == SEEK_DATA ? off : st.st_size);
    return ANSWERED;
}

Fuse_bridge::Answer Fuse_bridge::_poll(fuse_req_t req, fuse_ino_t, fuse_file_info *fi,
                                       fuse_pollhandle *ph) {
    auto const it = fi ? _files.find(fi->fh) : _files.end();
    if (it == _files.end()) {
        if (ph)
            fuse_pollhandle_destroy(ph);
        fuse_reply_poll(req, POLLERR);
        return ANSWERED;
    }
    Open_file &file = it->second;
    unsigned const revents = (file.connection->readable() ? POLLIN | POLLRDNORM : 0) |
                             (file.connection->writable() ? POLLOUT | POLLWRNORM : 0);
    if (ph) {
        /* The kernel asks to be told when the file turns read-ready; a newer handle replaces. */
        if (file.poll)
            fuse_pollhandle_destroy(file.poll);
        file.poll = ph;
        _polling.insert(fi->fh);
    }
    fuse_reply_poll(req, revents);
    return ANSWERED;
}
