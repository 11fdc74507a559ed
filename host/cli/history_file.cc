#include "cli/history_file.h"

/* Neither strnvis flavour is used; naming one keeps the header from warning. */
#define LIBBSD_NETBSD_VIS
#include <bsd/vis.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <editline/readline.h>
#include <fcntl.h>
#include <iostream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/write_all.h"

namespace {

constexpr char const HEADER[] = "_HiStOrY_V2_";

/* The longest encoded line: each byte takes at most four characters (\M-^X). */
constexpr std::size_t MAX_ENCODED_LINE = 4 * MAX_HISTORY_LINE;

/* Makes the folders above `path` that are missing, each for its owner only (0700). */
void make_folders_above(std::string const &path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        ::mkdir(path.substr(0, slash).c_str(), 0700);
}

/*
 * The last MAX_HISTORY_LINES lines behind the header, decoded; none when the
 * first line is not the header. Reads `fd` in pieces; a line grows to
 * MAX_ENCODED_LINE + 1 bytes at most before it is dropped, and so is one that
 * holds a NUL byte (the editor writes none), does not decode or decodes
 * longer than MAX_HISTORY_LINE. A hole of a sparse file is NUL bytes: it is
 * skipped, not read, and drops the line it is in. False when a read fails
 * (errno tells why).
 */
bool read_lines(int fd, std::deque<std::string> &lines) {
    std::string line;
    bool dropped = false; /* the line is too long or holds a NUL byte */
    bool header_seen = false;
    bool header_wrong = false;
    auto const end_line = [&] {
        if (!header_seen) {
            header_seen = true;
            header_wrong = dropped || line != HEADER;
        } else if (!dropped && !header_wrong) {
            std::string decoded(line.size() + 1, '\0');
            if (strunvis(decoded.data(), line.c_str()) >= 0) {
                decoded.resize(std::strlen(decoded.c_str()));
                if (decoded.size() <= MAX_HISTORY_LINE) {
                    lines.push_back(std::move(decoded));
                    if (lines.size() > std::size_t(MAX_HISTORY_LINES))
                        lines.pop_front();
                }
            }
        }
        line.clear();
        dropped = false;
    };
    char piece[64 * 1024];
    for (off_t at = 0;;) {
        /* Where the data goes on; a file system that knows no holes says: here. */
        off_t const data = ::lseek(fd, at, SEEK_DATA);
        if (data < 0 && errno == ENXIO)
            break; /* nothing but a hole up to the end */
        if (data > at) {
            dropped = true;
            line.clear();
            at = data;
        }
        ssize_t const n = ::pread(fd, piece, sizeof piece, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        at += n;
        for (char const *p = piece, *end = piece + n; p < end;) {
            char const *const newline = static_cast<char const *>(std::memchr(p, '\n', end - p));
            char const *const stop = newline ? newline : end;
            std::size_t const length = std::size_t(stop - p);
            if (!dropped && (line.size() + length > MAX_ENCODED_LINE ||
                             std::memchr(p, '\0', length) != nullptr)) {
                dropped = true;
                line.clear();
            }
            if (!dropped)
                line.append(p, length);
            if (newline)
                end_line();
            if (header_wrong)
                return true; /* not the line editor's file: nothing in it is read */
            p = newline ? newline + 1 : end;
        }
    }
    if (!line.empty() || dropped)
        end_line();
    return true;
}

/* Writes all of `text` to `fd`; false when a write fails (errno tells why). */
bool write_text(int fd, std::string const &text) {
    if (int const error = write_all(fd, text)) {
        errno = error;
        return false;
    }
    return true;
}

/* Writes the header and `lines` to `fd`, in pieces; false as write_text. */
bool write_lines_to(int fd, std::deque<std::string> const &lines) {
    std::string out = std::string(HEADER) + "\n";
    std::string encoded;
    for (std::string const &line : lines) {
        encoded.resize(4 * line.size() + 1);
        strvis(encoded.data(), line.c_str(), VIS_WHITE);
        out.append(encoded.c_str());
        out += '\n';
        if (out.size() >= 64 * 1024) {
            if (!write_text(fd, out))
                return false;
            out.clear();
        }
    }
    return write_text(fd, out);
}

/* An exclusive lock on the folder `path` is in, held for the object's life (none if it fails). */
class Folder_lock {
public:
    explicit Folder_lock(std::string const &path)
        : _fd(::open(path.substr(0, path.rfind('/') + 1).c_str(),
                     O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        while (_fd >= 0 && ::flock(_fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~Folder_lock() {
        if (_fd >= 0)
            ::close(_fd);
    }
    Folder_lock(Folder_lock const &) = delete;
    Folder_lock &operator=(Folder_lock const &) = delete;

private:
    int const _fd;
};

} // namespace

std::string history_file_path() {
    char const *const state = std::getenv("XDG_STATE_HOME");
    if (state && state[0] == '/')
        return std::string(state) + "/vfs-host/history";
    char const *const home = std::getenv("HOME");
    if (home && home[0] != '\0')
        return std::string(home) + "/.local/state/vfs-host/history";
    return "";
}

History_file::History_file(std::string path) : _path(std::move(path)), _unused(_path.empty()) {}

/* The lines of the file as `read_lines` gives them; none where it is missing. */
bool History_file::_read(std::deque<std::string> &lines) {
    /* Not blocking on a FIFO, nor taking a terminal as the controlling one. */
    int const fd = ::open(_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return true;
        _give_up(std::string("cannot read it: ") + std::strerror(errno));
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        _give_up(std::string("cannot read it: ") + std::strerror(errno));
    else if (!S_ISREG(st.st_mode))
        _give_up("it is not a regular file");
    else if (!read_lines(fd, lines))
        _give_up(std::string("cannot read it: ") + std::strerror(errno));
    ::close(fd);
    return !_unused;
}

void History_file::load() {
    if (_unused)
        return;
    std::deque<std::string> lines;
    if (!_read(lines))
        return;
    for (std::string const &line : lines)
        add_history(line.c_str());
    /* A link to the file is kept: the rename replaces the file it names. */
    if (char *const target = ::realpath(_path.c_str(), nullptr)) {
        _path = target;
        std::free(target);
    }
}

void History_file::append(std::string const &line) {
    if (_unused || line.size() > MAX_HISTORY_LINE)
        return;
    make_folders_above(_path);
    /* Another prompt's append waits for this one, so that neither loses the other's lines. */
    Folder_lock const lock(_path);
    std::deque<std::string> lines;
    if (!_read(lines))
        return;
    lines.push_back(line);
    if (lines.size() > std::size_t(MAX_HISTORY_LINES))
        lines.pop_front();
    std::string temporary = _path + ".XXXXXX";
    int const fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        _give_up(std::string("cannot write it: ") + std::strerror(errno));
        return;
    }
    bool written = write_lines_to(fd, lines);
    int error = errno;
    if (::close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (written && ::rename(temporary.c_str(), _path.c_str()) != 0) {
        written = false;
        error = errno;
    }
    if (written)
        return;
    ::unlink(temporary.c_str());
    _give_up(std::string("cannot write it: ") + std::strerror(error));
}

void History_file::_give_up(std::string const &why) {
    _unused = true;
    std::cerr << "vfs-host: warning: the history file " << _path << " is not used: " << why
              << std::endl;
}
