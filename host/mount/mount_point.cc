#include "mount/mount_point.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string reason() {
    return std::strerror(errno);
}

bool on_path(std::string const &program) {
    char const *const path = std::getenv("PATH");
    std::string_view dirs = path ? path : "";
    while (!dirs.empty()) {
        std::size_t const end = dirs.find(':');
        std::string const dir(dirs.substr(0, end));
        // The last directory has no colon after it, so the rest becomes empty and the loop ends;
        // "/bin:/sbin" takes two rounds.
        dirs = end == std::string_view::npos ? std::string_view() : dirs.substr(end + 1);
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

} // namespace

void check_mount_point(std::string const &path) {
    struct statx st {};
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_TYPE, &st) != 0) {
        /*
         * A FUSE mount whose server ended without unmounting answers nothing any more: the
         * first request after the end is aborted, every later one refused.
         */
        if (errno == ENOTCONN || errno == ECONNABORTED)
            throw Mount_error("mount point " + path + ": " + reason() +
                              ": a mount whose server has ended; clear it with fusermount3 -u " +
                              path);
        throw Mount_error("mount point " + path + ": " + reason());
    }
    if (!S_ISDIR(st.stx_mode))
        throw Mount_error("mount point " + path + ": not a directory");
    if ((st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
        (st.stx_attributes & STATX_ATTR_MOUNT_ROOT))
        throw Mount_error("mount point " + path + ": already a mount");
}

bool holds_entries(std::string const &path) {
    DIR *const dir = opendir(path.c_str());
    // A directory that cannot be read counts as empty, which costs `run_mount` only its warning.
    if (!dir)
        return false;
    bool any = false;
    while (dirent const *e = readdir(dir)) {
        std::string_view const name(e->d_name);
        if (name != "." && name != "..") {
            any = true;
            break;
        }
    }
    closedir(dir);
    return any;
}

void check_fuse_access() {
    // The descriptor serves only as a trial and is closed at once.
    int const fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        throw Mount_error("cannot open /dev/fuse: " + reason());
    close(fd);
    if (geteuid() != 0 && !on_path("fusermount3"))
        throw Mount_error("mounting as an unprivileged user needs fusermount3, which is not on "
                          "the PATH");
}
