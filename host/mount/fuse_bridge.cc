#include "mount/fuse_bridge.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <string_view>
#include <unistd.h>
#include <vector>

#include <vfs/dirent.h>

#include "commands/exception_name.h"
#include "commands/text_format.h"
#include "mount/attributes.h"
#include "mount/control_file.h"
#include "mount/errno_map.h"
#include "mount/mount_point.h"

namespace {

constexpr char const *CONTROL_NAME = ".control";

/*
 * libfuse's messages: while mounting, the last one is kept for the error
 * line; afterwards each is printed as a line of its own. libfuse offers no
 * user data with its log hook, hence the file-local state.
 */
bool keep_fuse_message = true;
std::string last_fuse_message;

void log_fuse(fuse_log_level, char const *fmt, va_list ap) {
    char text[512];
    std::vsnprintf(text, sizeof(text), fmt, ap);
    std::string_view message(text);
    while (!message.empty() && message.back() == '\n')
        message.remove_suffix(1);
    if (keep_fuse_message)
        last_fuse_message = message;
    else
        std::cerr << "vfs-host: fuse: " << message << std::endl;
}

} // namespace

Fuse_bridge::Fuse_bridge(std::string const &mount_point, Fuse_settings const &settings,
                         Host_env &env, Mounts const &mounts, Backend_control &backend)
    : _env(env), _mounts(mounts), _backend(backend), _started(std::time(nullptr)),
      _nodes(mounts.all().size() > 1 ? Node{Node_table::Kind::MOUNTS_ROOT, 0, ""}
                                     : Node{Node_table::Kind::PLUGIN, 0, "/"}) {
    if (mounts.all().empty())
        throw Mount_error("the configuration mounts no file system");
    _lines.resize(mounts.all().size());
    if (!_several()) {
        /* The file system's own node of that name wins over the control file. */
        Vfs::Directory_service::Stat st{};
        _control = _fs(0).stat((std::string("/") + CONTROL_NAME).c_str(), st) != Vfs::STAT_OK;
        if (!_control)
            std::cerr << "vfs-host: the file system has a node " << CONTROL_NAME
                      << ": no control file" << std::endl;
    }
    _report_names();

    fuse_set_log_func(log_fuse);
    keep_fuse_message = true;
    last_fuse_message.clear();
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
    if (fuse_session_mount(_session, mount_point.c_str()) != 0) {
        fuse_session_destroy(_session);
        throw Mount_error("cannot mount on " + mount_point + ": " + last_fuse_message);
    }
    _mounted = true;
    keep_fuse_message = false;

    int const fd = fuse_session_fd(_session);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    try {
        _env.entrypoint().watch_fd(fd, *this);
    } catch (...) {
        fuse_session_unmount(_session);
        fuse_session_destroy(_session);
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
    for (auto &[fh, file] : _files) {
        if (file.poll)
            fuse_pollhandle_destroy(file.poll);
        if (file.handle)
            _fs(file.mount).close(file.handle);
    }
    fuse_session_destroy(_session);
    keep_fuse_message = true;
}

void Fuse_bridge::handle_fd() {
    /*
     * A plug-in operation may serve the entrypoint while it waits (an open
     * waits for its device), so this can run nested inside another request:
     * each level reads into a buffer of its own.
     */
    fuse_buf buf{};
    int const res = fuse_session_receive_buf(_session, &buf);
    if (res > 0)
        fuse_session_process_buf(_session, &buf);
    else if (res < 0 && res != -EINTR && res != -EAGAIN)
        fuse_session_exit(_session);
    std::free(buf.mem);
    if (exited())
        return stop();
    _settle();
    _end_innermost();
}

Fuse_bridge &Fuse_bridge::_of(fuse_req_t req) {
    return *static_cast<Fuse_bridge *>(fuse_req_userdata(req));
}

int Fuse_bridge::_failed(char const *operation) {
    std::exception_ptr const e = std::current_exception();
    std::cerr << "vfs-host: " << operation << ": exception " << exception_name(e) << std::endl;
    return errno_of(e);
}

template <typename Body>
void Fuse_bridge::_serve(fuse_req_t req, char const *operation, Body const &body) {
    try {
        body(_of(req));
    } catch (...) {
        fuse_reply_err(req, _failed(operation));
    }
}

fuse_lowlevel_ops const &Fuse_bridge::_operations() {
    static fuse_lowlevel_ops const ops = [] {
        fuse_lowlevel_ops o{};
        o.lookup = [](fuse_req_t req, fuse_ino_t parent, char const *name) {
            _serve(req, "lookup", [&](Fuse_bridge &b) { b._lookup(req, parent, name); });
        };
        o.getattr = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info *) {
            _serve(req, "getattr", [&](Fuse_bridge &b) { b._getattr(req, ino); });
        };
        o.setattr = [](fuse_req_t req, fuse_ino_t ino, struct stat *attr, int to_set,
                       fuse_file_info *fi) {
            _serve(req, "setattr", [&](Fuse_bridge &b) { b._setattr(req, ino, attr, to_set, fi); });
        };
        o.unlink = [](fuse_req_t req, fuse_ino_t parent, char const *name) {
            _serve(req, "unlink", [&](Fuse_bridge &b) { b._unlink(req, parent, name); });
        };
        o.rmdir = o.unlink;
        o.rename = [](fuse_req_t req, fuse_ino_t parent, char const *name, fuse_ino_t new_parent,
                      char const *new_name, unsigned flags) {
            _serve(req, "rename", [&](Fuse_bridge &b) {
                b._rename(req, parent, name, new_parent, new_name, flags);
            });
        };
        o.open = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
            _serve(req, "open", [&](Fuse_bridge &b) { b._open(req, ino, fi); });
        };
        o.read = [](fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info *fi) {
            _serve(req, "read", [&](Fuse_bridge &b) { b._read(req, size, off, fi); });
        };
        o.write = [](fuse_req_t req, fuse_ino_t, char const *buf, size_t size, off_t off,
                     fuse_file_info *fi) {
            _serve(req, "write", [&](Fuse_bridge &b) { b._write(req, buf, size, off, fi); });
        };
        o.release = [](fuse_req_t req, fuse_ino_t, fuse_file_info *fi) {
            _serve(req, "release", [&](Fuse_bridge &b) { b._release(req, fi); });
        };
        o.flush = [](fuse_req_t req, fuse_ino_t, fuse_file_info *fi) {
            _serve(req, "flush", [&](Fuse_bridge &b) { b._flush(req, fi); });
        };
        o.fsync = [](fuse_req_t req, fuse_ino_t, int, fuse_file_info *fi) {
            _serve(req, "fsync", [&](Fuse_bridge &b) { b._fsync(req, fi); });
        };
        o.opendir = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
            _serve(req, "opendir", [&](Fuse_bridge &b) { b._opendir(req, ino, fi); });
        };
        o.readdir = [](fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info *fi) {
            _serve(req, "readdir", [&](Fuse_bridge &b) { b._readdir(req, size, off, fi); });
        };
        o.releasedir = o.release;
        o.poll = [](fuse_req_t req, fuse_ino_t, fuse_file_info *fi, fuse_pollhandle *ph) {
            _serve(req, "poll", [&](Fuse_bridge &b) { b._poll(req, fi, ph); });
        };
        o.create = [](fuse_req_t req, fuse_ino_t parent, char const *name, mode_t,
                      fuse_file_info *fi) {
            _serve(req, "create", [&](Fuse_bridge &b) { b._create(req, parent, name, fi); });
        };
        o.mkdir = [](fuse_req_t req, fuse_ino_t parent, char const *name, mode_t) {
            _serve(req, "mkdir", [&](Fuse_bridge &b) { b._mkdir(req, parent, name); });
        };
        o.symlink = [](fuse_req_t req, char const *target, fuse_ino_t parent, char const *name) {
            _serve(req, "symlink", [&](Fuse_bridge &b) { b._symlink(req, target, parent, name); });
        };
        o.lseek = [](fuse_req_t req, fuse_ino_t ino, off_t off, int whence, fuse_file_info *) {
            _serve(req, "lseek", [&](Fuse_bridge &b) { b._lseek(req, ino, off, whence); });
        };
        /*
         * What the VFS has no counterpart for is refused as a Linux file
         * system refuses it, never with ENOSYS: no hard links, special
         * files or extended attributes, no link to read, no space to
         * allocate, no ioctl; a copy between files falls back to reads and
         * writes (EXDEV); a directory has nothing to sync; the kernel checks
         * access (default_permissions).
         */
        o.link = [](fuse_req_t req, fuse_ino_t, fuse_ino_t, char const *) {
            fuse_reply_err(req, EPERM);
        };
        o.mknod = [](fuse_req_t req, fuse_ino_t, char const *, mode_t, dev_t) {
            fuse_reply_err(req, EPERM);
        };
        o.readlink = [](fuse_req_t req, fuse_ino_t) { fuse_reply_err(req, EINVAL); };
        o.setxattr = [](fuse_req_t req, fuse_ino_t, char const *, char const *, size_t, int) {
            fuse_reply_err(req, EPERM);
        };
        o.getxattr = [](fuse_req_t req, fuse_ino_t, char const *, size_t) {
            fuse_reply_err(req, ENODATA);
        };
        o.listxattr = [](fuse_req_t req, fuse_ino_t, size_t size) {
            if (size == 0)
                fuse_reply_xattr(req, 0);
            else
                fuse_reply_buf(req, nullptr, 0);
        };
        o.removexattr = [](fuse_req_t req, fuse_ino_t, char const *) {
            fuse_reply_err(req, ENODATA);
        };
        o.fallocate = [](fuse_req_t req, fuse_ino_t, int, off_t, off_t, fuse_file_info *) {
            fuse_reply_err(req, EOPNOTSUPP);
        };
        o.ioctl = [](fuse_req_t req, fuse_ino_t, unsigned int, void *, fuse_file_info *, unsigned,
                     void const *, size_t, size_t) { fuse_reply_err(req, ENOTTY); };
        o.copy_file_range = [](fuse_req_t req, fuse_ino_t, off_t, fuse_file_info *, fuse_ino_t,
                               off_t, fuse_file_info *, size_t,
                               int) { fuse_reply_err(req, EXDEV); };
        o.fsyncdir = [](fuse_req_t req, fuse_ino_t, int, fuse_file_info *) {
            fuse_reply_err(req, 0);
        };
        o.access = [](fuse_req_t req, fuse_ino_t, int) { fuse_reply_err(req, 0); };
        return o;
    }();
    return ops;
}

std::optional<Fuse_bridge::Node> Fuse_bridge::_child(Node const &parent, char const *name) const {
    std::string_view const n(name);
    bool const at_root =
        parent.kind == Node_table::Kind::MOUNTS_ROOT ||
        (!_several() && parent.kind == Node_table::Kind::PLUGIN && parent.path == "/");
    if (at_root && _control && n == CONTROL_NAME)
        return Node{Node_table::Kind::CONTROL, 0, ""};
    if (parent.kind == Node_table::Kind::PLUGIN)
        return Node{Node_table::Kind::PLUGIN, parent.mount, child_path(parent.path, name)};
    if (parent.kind != Node_table::Kind::MOUNTS_ROOT || n.size() < 3 || n.substr(0, 2) != "fs")
        return std::nullopt;
    for (std::size_t i = 0; i < _mounts.all().size(); ++i)
        if (n.substr(2) == std::to_string(i))
            return Node{Node_table::Kind::PLUGIN, i, "/"};
    return std::nullopt;
}

int Fuse_bridge::_attr(Node const &node, struct stat &out) const {
    switch (node.kind) {
    case Node_table::Kind::MOUNTS_ROOT:
        out = {};
        out.st_mode = S_IFDIR | 0555;
        out.st_nlink = 2 + _mounts.all().size();
        break;
    case Node_table::Kind::CONTROL:
        out = {};
        out.st_mode = S_IFREG | 0200;
        out.st_nlink = 1;
        break;
    case Node_table::Kind::PLUGIN: {
        Vfs::Directory_service::Stat st{};
        if (int const e = errno_of(_fs(node.mount).stat(node.path.c_str(), st)))
            return e;
        out = stat_of(st);
        break;
    }
    }
    if (node.kind != Node_table::Kind::PLUGIN) {
        out.st_mtim.tv_sec = _started;
        out.st_atim = out.st_ctim = out.st_mtim;
    }
    out.st_uid = getuid();
    out.st_gid = getgid();
    return 0;
}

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

Fuse_bridge::Open_file *Fuse_bridge::_file(fuse_file_info const *fi) {
    auto const it = fi ? _files.find(fi->fh) : _files.end();
    return it == _files.end() ? nullptr : &it->second;
}

std::uint64_t Fuse_bridge::_add(Open_file file) {
    std::uint64_t const fh = _next_fh++;
    _files.emplace(fh, std::move(file));
    return fh;
}

void Fuse_bridge::_remove(std::uint64_t fh) {
    auto const it = _files.find(fh);
    if (it == _files.end())
        return;
    Open_file const file = it->second;
    _files.erase(it);
    _polling.erase(fh);
    if (file.poll)
        fuse_pollhandle_destroy(file.poll);
    if (file.handle)
        _fs(file.mount).close(file.handle);
}

void Fuse_bridge::_notify_ready() {
    for (auto it = _polling.begin(); it != _polling.end();) {
        Open_file &file = _files.at(*it);
        if (!_fs(file.mount).read_ready(*file.handle)) {
            ++it;
            continue;
        }
        fuse_lowlevel_notify_poll(file.poll);
        fuse_pollhandle_destroy(file.poll);
        file.poll = nullptr;
        it = _polling.erase(it);
    }
}

void Fuse_bridge::_lookup(fuse_req_t req, fuse_ino_t parent, char const *name) {
    Node const *const p = _nodes.node(parent);
    std::optional<Node> const child = p ? _child(*p, name) : std::nullopt;
    fuse_entry_param e;
    if (!child)
        fuse_reply_err(req, ENOENT);
    else if (int const error = _entry(*child, e))
        fuse_reply_err(req, error);
    else
        fuse_reply_entry(req, &e);
}

int Fuse_bridge::_attr(fuse_ino_t ino, struct stat &out) const {
    Node const *const node = _nodes.node(ino);
    return node ? _attr(*node, out) : ENOENT;
}

void Fuse_bridge::_getattr(fuse_req_t req, fuse_ino_t ino) {
    struct stat st {};
    if (int const e = _attr(ino, st))
        return (void)fuse_reply_err(req, e);
    st.st_ino = ino;
    fuse_reply_attr(req, &st, 0);
}

void Fuse_bridge::_setattr(fuse_req_t req, fuse_ino_t ino, struct stat *, int to_set,
                           fuse_file_info *fi) {
    Node const *const node = _nodes.node(ino);
    if (!node)
        return (void)fuse_reply_err(req, ENOENT);
    /* Only a size can change, by ftruncate; owners, modes and times are fixed. */
    if (!(to_set & FUSE_SET_ATTR_SIZE) || node->kind != Node_table::Kind::PLUGIN)
        return (void)fuse_reply_err(req, EPERM);
    Vfs::File_system &fs = _fs(node->mount);
    if (Open_file *const file = _file(fi))
        return (void)fuse_reply_err(req, errno_of(fs.ftruncate(file->handle, 0)));
    /* A truncate by path: open, ftruncate, close; the open may wait. */
    fuse_file_info write_only{};
    write_only.flags = O_WRONLY;
    _admit({Waiting_open::Kind::TRUNCATE, req, *node, write_only});
}

void Fuse_bridge::_unlink(fuse_req_t req, fuse_ino_t parent, char const *name) {
    Node const *const p = _nodes.node(parent);
    std::optional<Node> const child = p ? _child(*p, name) : std::nullopt;
    if (!child)
        return (void)fuse_reply_err(req, ENOENT);
    if (child->kind != Node_table::Kind::PLUGIN || child->path == "/")
        return (void)fuse_reply_err(req, EPERM);
    /* The interface knows no success of unlink: every answer is an error. */
    fuse_reply_err(req, errno_of(_fs(child->mount).unlink(child->path.c_str())));
}

void Fuse_bridge::_rename(fuse_req_t req, fuse_ino_t parent, char const *name,
                          fuse_ino_t new_parent, char const *new_name, unsigned flags) {
    if (flags)
        return (void)fuse_reply_err(req, EINVAL);
    Node const *const p = _nodes.node(parent);
    Node const *const q = _nodes.node(new_parent);
    std::optional<Node> const from = p ? _child(*p, name) : std::nullopt;
    std::optional<Node> const to = q ? _child(*q, new_name) : std::nullopt;
    if (!from || !to)
        return (void)fuse_reply_err(req, ENOENT);
    if (from->kind != Node_table::Kind::PLUGIN || to->kind != Node_table::Kind::PLUGIN ||
        from->path == "/" || to->path == "/")
        return (void)fuse_reply_err(req, EPERM);
    if (from->mount != to->mount)
        return (void)fuse_reply_err(req, EXDEV);
    /* The interface knows no success of rename: every answer is an error. */
    fuse_reply_err(req, errno_of(_fs(from->mount).rename(from->path.c_str(), to->path.c_str())));
}

void Fuse_bridge::_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
    Node const *const node = _nodes.node(ino);
    if (!node)
        return (void)fuse_reply_err(req, ENOENT);
    if (node->kind == Node_table::Kind::MOUNTS_ROOT)
        return (void)fuse_reply_err(req, EISDIR);
    fi->direct_io = 1;
    fi->keep_cache = 0;
    if (node->kind == Node_table::Kind::CONTROL) {
        if ((fi->flags & O_ACCMODE) == O_RDONLY)
            return (void)fuse_reply_err(req, EACCES);
        fi->fh = _add({node->kind, 0, "", nullptr, nullptr,
                       std::make_shared<Control_stream>(_backend, _env.heap(), _env.entrypoint(),
                                                        std::cerr)});
        if (fuse_reply_open(req, fi) != 0)
            _remove(fi->fh);
        return;
    }
    _admit({Waiting_open::Kind::OPEN, req, *node, *fi});
}

void Fuse_bridge::_read(fuse_req_t req, size_t size, off_t off, fuse_file_info *fi) {
    Open_file *const file = _file(fi);
    if (!file || !file->handle)
        return (void)fuse_reply_err(req, EBADF);
    Vfs::File_system &fs = _fs(file->mount);
    file->handle->seek(static_cast<std::uint64_t>(off));
    if (!fs.queue_read(file->handle, size))
        return (void)fuse_reply_err(req, EAGAIN);
    std::vector<char> buf(size);
    std::uint64_t count = 0;
    Vfs::Read_result const r = fs.complete_read(file->handle, {buf.data(), size}, count);
    if (int const e = errno_of(r))
        return (void)fuse_reply_err(req, e);
    fuse_reply_buf(req, buf.data(), count < size ? count : size);
}

void Fuse_bridge::_write(fuse_req_t req, char const *buf, size_t size, off_t off,
                         fuse_file_info *fi) {
    Open_file *const file = _file(fi);
    if (!file)
        return (void)fuse_reply_err(req, EBADF);
    if (file->control) {
        /* Each line's raise is delivered before the reply: its poller wakes ahead of the writer. */
        Control_stream::Written const w = file->control->write({buf, size});
        if (w.error)
            return (void)fuse_reply_err(req, w.error);
        return (void)fuse_reply_write(req, w.count);
    }
    file->handle->seek(static_cast<std::uint64_t>(off));
    std::uint64_t count = 0;
    /* The interface knows no success of write: every answer is an error. */
    fuse_reply_err(req, errno_of(_fs(file->mount).write(file->handle, {buf, size}, count)));
}

void Fuse_bridge::_release(fuse_req_t req, fuse_file_info *fi) {
    _remove(fi->fh);
    fuse_reply_err(req, 0);
}

void Fuse_bridge::_flush(fuse_req_t req, fuse_file_info *fi) {
    /* A close: the last line written to a control file may have no line end. */
    Open_file *const file = _file(fi);
    fuse_reply_err(req, file && file->control ? file->control->flush() : 0);
}

void Fuse_bridge::_fsync(fuse_req_t req, fuse_file_info *fi) {
    Open_file *const file = _file(fi);
    if (!file || !file->handle)
        return (void)fuse_reply_err(req, file ? 0 : EBADF);
    Vfs::File_system &fs = _fs(file->mount);
    fs.queue_sync(file->handle);
    fuse_reply_err(req, errno_of(fs.complete_sync(file->handle)));
}

void Fuse_bridge::_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
    Node const *const node = _nodes.node(ino);
    if (!node)
        return (void)fuse_reply_err(req, ENOENT);
    if (node->kind == Node_table::Kind::CONTROL)
        return (void)fuse_reply_err(req, ENOTDIR);
    Vfs::Vfs_handle *handle = nullptr;
    if (node->kind == Node_table::Kind::PLUGIN) {
        Vfs::Opendir_result const r =
            _fs(node->mount).opendir(node->path.c_str(), false, &handle, _env.heap());
        if (int const e = errno_of(r))
            return (void)fuse_reply_err(req, e);
    }
    fi->fh = _add({node->kind, node->mount, node->path, handle});
    if (fuse_reply_open(req, fi) != 0)
        _remove(fi->fh);
}

Fuse_bridge::Entry Fuse_bridge::_dir_entry(Open_file &dir, std::uint64_t index) {
    auto entry_of = [this](Node const &node, char const *name) {
        Entry e{Entry_kind::ENTRY, name};
        e.attr.st_ino = _nodes.id_of(node);
        return e;
    };
    Node const self{dir.kind, dir.mount, dir.path};
    bool const top = dir.kind == Node_table::Kind::MOUNTS_ROOT || !_several();
    if (index == 0)
        return entry_of(self, ".");
    if (index == 1) {
        Entry e = entry_of(self, "..");
        if (!top && dir.path == "/")
            e.attr.st_ino = 1;
        return e;
    }
    index -= 2;
    bool const control_here = top && (dir.kind == Node_table::Kind::MOUNTS_ROOT || dir.path == "/");
    if (control_here && _control) {
        if (index == 0) {
            Entry e = entry_of({Node_table::Kind::CONTROL, 0, ""}, CONTROL_NAME);
            e.attr.st_mode = S_IFREG;
            return e;
        }
        --index;
    }
    if (dir.kind == Node_table::Kind::MOUNTS_ROOT) {
        if (index >= _mounts.all().size())
            return {Entry_kind::END, {}, {}};
        Entry e = entry_of({Node_table::Kind::PLUGIN, index, "/"},
                           ("fs" + std::to_string(index)).c_str());
        e.attr.st_mode = S_IFDIR;
        return e;
    }
    Vfs::File_system &fs = _fs(dir.mount);
    Vfs::Dirent d{};
    std::uint64_t count = 0;
    dir.handle->seek(index * sizeof(d));
    fs.queue_read(dir.handle, sizeof(d));
    Vfs::Read_result const r =
        fs.complete_read(dir.handle, {reinterpret_cast<char *>(&d), sizeof(d)}, count);
    if (r != Vfs::READ_OK || count < sizeof(d) || d.type == Vfs::DIRENT_END)
        return {Entry_kind::END, {}, {}};
    std::string const name(d.name, strnlen(d.name, sizeof(d.name)));
    /* A name Linux cannot show: empty, one with a slash in it, or one of the two it reserves. */
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return {Entry_kind::SKIP, name, {}};
    Entry e = entry_of({Node_table::Kind::PLUGIN, dir.mount, child_path(dir.path, name.c_str())},
                       name.c_str());
    e.attr.st_mode = d.type == Vfs::DIRECTORY + 1 ? S_IFDIR : S_IFREG;
    return e;
}

void Fuse_bridge::_report_names() {
    for (std::size_t mount = 0; mount < _mounts.all().size(); ++mount) {
        Vfs::Vfs_handle *handle = nullptr;
        if (_fs(mount).opendir("/", false, &handle, _env.heap()) != Vfs::OPENDIR_OK)
            continue;
        Open_file root{Node_table::Kind::PLUGIN, mount, "/", handle};
        for (std::uint64_t index = 0;; ++index) {
            Entry const e = _dir_entry(root, index);
            if (e.kind == Entry_kind::END)
                break;
            if (e.kind == Entry_kind::SKIP)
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

void Fuse_bridge::_readdir(fuse_req_t req, size_t size, off_t off, fuse_file_info *fi) {
    Open_file *const dir = _file(fi);
    if (!dir)
        return (void)fuse_reply_err(req, EBADF);
    std::vector<char> buf(size);
    std::size_t used = 0;
    for (auto index = static_cast<std::uint64_t>(off);; ++index) {
        Entry const e = _dir_entry(*dir, index);
        if (e.kind == Entry_kind::END)
            break;
        if (e.kind == Entry_kind::SKIP)
            continue;
        std::size_t const n = fuse_add_direntry(req, buf.data() + used, size - used, e.name.c_str(),
                                                &e.attr, static_cast<off_t>(index + 1));
        if (n > size - used)
            break;
        used += n;
    }
    fuse_reply_buf(req, buf.data(), used);
}

void Fuse_bridge::_lseek(fuse_req_t req, fuse_ino_t ino, off_t off, int whence) {
    /* Only SEEK_DATA and SEEK_HOLE reach here: a file is data up to its size. */
    struct stat st {};
    if (int const e = _attr(ino, st))
        return (void)fuse_reply_err(req, e);
    if (whence != SEEK_DATA && whence != SEEK_HOLE)
        return (void)fuse_reply_err(req, EINVAL);
    if (off < 0 || off >= st.st_size)
        return (void)fuse_reply_err(req, ENXIO);
    fuse_reply_lseek(req, whence == SEEK_DATA ? off : st.st_size);
}

void Fuse_bridge::_poll(fuse_req_t req, fuse_file_info *fi, fuse_pollhandle *ph) {
    Open_file *const file = _file(fi);
    if (!file || !file->handle) {
        if (ph)
            fuse_pollhandle_destroy(ph);
        return (void)fuse_reply_poll(req, file ? POLLOUT | POLLWRNORM : POLLERR);
    }
    Vfs::File_system &fs = _fs(file->mount);
    bool const readable = fs.read_ready(*file->handle);
    unsigned const revents = (readable ? POLLIN | POLLRDNORM : 0) |
                             (fs.write_ready(*file->handle) ? POLLOUT | POLLWRNORM : 0);
    if (ph) {
        /* The kernel asks to be told when the file turns read-ready; a newer handle replaces. */
        if (file->poll)
            fuse_pollhandle_destroy(file->poll);
        file->poll = ph;
        _polling.insert(fi->fh);
    }
    fuse_reply_poll(req, revents);
}
