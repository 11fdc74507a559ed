/*
 * The least any FUSE mount can do for the mount benchmark: a low-level
 * libfuse file system, one thread, with the two files the benchmark's client
 * uses. `libusb` answers `poll` with POLLIN while it is ready and keeps the
 * poll handle otherwise; writing `usb-event` to `.control` makes it ready
 * and calls `fuse_lowlevel_notify_poll` before the write is answered, and
 * `handle-events` makes it not ready. Nothing else is served.
 *
 *   fuse_floor MOUNTPOINT      serves until SIGTERM or SIGINT
 */

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/stat.h>

namespace {

constexpr fuse_ino_t FILE_INO = 2;
constexpr fuse_ino_t CONTROL_INO = 3;

bool ready = false;
fuse_pollhandle *waiting = nullptr;

bool attributes_of(fuse_ino_t ino, struct stat &st) {
    st = {};
    st.st_ino = ino;
    st.st_nlink = 1;
    if (ino == FUSE_ROOT_ID)
        st.st_mode = S_IFDIR | 0555, st.st_nlink = 2;
    else if (ino == FILE_INO)
        st.st_mode = S_IFREG | 0444;
    else if (ino == CONTROL_INO)
        st.st_mode = S_IFREG | 0222;
    else
        return false;
    return true;
}

void do_lookup(fuse_req_t req, fuse_ino_t parent, char const *name) {
    fuse_entry_param entry{};
    std::string_view const n(name);
    entry.ino = parent != FUSE_ROOT_ID ? 0
                : n == "libusb"        ? FILE_INO
                : n == ".control"      ? CONTROL_INO
                                       : 0;
    if (entry.ino == 0 || !attributes_of(entry.ino, entry.attr))
        return (void)fuse_reply_err(req, ENOENT);
    fuse_reply_entry(req, &entry);
}

void do_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *) {
    struct stat st;
    if (!attributes_of(ino, st))
        return (void)fuse_reply_err(req, ENOENT);
    fuse_reply_attr(req, &st, 0);
}

void do_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
    if (ino != FILE_INO && ino != CONTROL_INO)
        return (void)fuse_reply_err(req, EISDIR);
    fi->direct_io = 1;
    fuse_reply_open(req, fi);
}

void do_write(fuse_req_t req, fuse_ino_t ino, char const *buf, size_t size, off_t,
              fuse_file_info *) {
    if (ino != CONTROL_INO)
        return (void)fuse_reply_err(req, EBADF);
    std::string_view command(buf, size);
    while (!command.empty() && command.back() == '\n')
        command.remove_suffix(1);
    if (command == "usb-event") {
        ready = true;
        if (waiting) {
            fuse_lowlevel_notify_poll(waiting);
            fuse_pollhandle_destroy(waiting);
            waiting = nullptr;
        }
    } else if (command == "handle-events") {
        ready = false;
    } else {
        return (void)fuse_reply_err(req, EINVAL);
    }
    fuse_reply_write(req, size);
}

void do_poll(fuse_req_t req, fuse_ino_t ino, fuse_file_info *, fuse_pollhandle *ph) {
    if (ino != FILE_INO) {
        if (ph)
            fuse_pollhandle_destroy(ph);
        return (void)fuse_reply_poll(req, POLLOUT);
    }
    if (ph && !ready) {
        if (waiting)
            fuse_pollhandle_destroy(waiting);
        waiting = ph;
    } else if (ph) {
        fuse_pollhandle_destroy(ph);
    }
    fuse_reply_poll(req, ready ? POLLIN : 0);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuse_floor MOUNTPOINT\n");
        return 2;
    }
    fuse_lowlevel_ops ops{};
    ops.lookup = do_lookup;
    ops.getattr = do_getattr;
    ops.open = do_open;
    ops.write = do_write;
    ops.poll = do_poll;
    char const *words[] = {argv[0], "-o", "default_permissions,fsname=fuse_floor"};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(words));
    fuse_session *session = fuse_session_new(&args, &ops, sizeof(ops), nullptr);
    fuse_opt_free_args(&args);
    if (!session || fuse_set_signal_handlers(session) != 0 ||
        fuse_session_mount(session, argv[1]) != 0) {
        std::fprintf(stderr, "fuse_floor: cannot mount on %s\n", argv[1]);
        return 1;
    }
    /* It ends on a signal as well as on an unmount; both are a normal end. */
    fuse_session_loop(session);
    if (waiting)
        fuse_pollhandle_destroy(waiting);
    fuse_session_unmount(session);
    fuse_remove_signal_handlers(session);
    fuse_session_destroy(session);
    return 0;
}
