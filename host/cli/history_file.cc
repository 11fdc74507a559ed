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
#include <sys/stat.h>
#include <unistd.h>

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
 * does not decode or decodes longer than MAX_HISTORY_LINE. False when a read
 * fails (errno tells why).
 */
bool read_lines(int fd, std::deque<std::string> &lines) {
    std::string line;
    bool too_long = false;
    bool header_seen = false;
    bool header_wrong = false;
    auto const end_line = [&] {
        if (!header_seen) {
            header_seen = true;
            header_wrong = too_long || line != HEADER;
        } else if (!too_long && !header_wrong) {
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
        too_long = false;
    };
    char piece[64 * 1024];
    for (;;) {
        ssize_t const n = ::read(fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        for (char const *p = piece, *end = piece + n; p < end;) {
            char const *const newline = static_cast<char const *>(std::memchr(p, '\n', end - p));
            char const *const stop = newline ? newline : end;
            if (!too_long) {
                line.append(p, std::min<std::size_t>(stop - p, MAX_ENCODED_LINE + 1 - line.size()));
                if (line.size() > MAX_ENCODED_LINE) {
                    too_long = true;
                    line.clear();
                }
            }
            if (newline)
                end_line();
            if (header_wrong)
                return true; /* not the line editor's file: nothing in it is read */
            p = newline ? newline + 1 : end;
        }
    }
    if (!line.empty() || too_long)
        end_line();
    return true;
}

/* Writes all of `text` to `fd`; false when a write fails (errno tells why). */
bool write_all(int fd, std::string const &text) {
    for (std::size_t done = 0; done < text.size();) {
        ssize_t const n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        done += std::size_t(n);
    }
    return true;
}

/* Writes the header and the line editor's history to `fd`, in pieces; false as write_all. */
bool write_history_to(int fd) {
    std::string out = std::string(HEADER) + "\n";
    std::string encoded;
    for (int i = 0; i < history_length; i++) {
        HIST_ENTRY const *const entry = history_get(history_base + i);
        if (!entry || !entry->line)
            continue;
        std::size_t const length = std::strlen(entry->line);
        if (length > MAX_HISTORY_LINE)
            continue;
        encoded.resize(4 * length + 1);
        strvis(encoded.data(), entry->line, VIS_WHITE);
        out.append(encoded.c_str());
        out += '\n';
        if (out.size() >= 64 * 1024) {
            if (!write_all(fd, out))
                return false;
            out.clear();
        }
    }
    return write_all(fd, out);
}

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

void History_file::load() {
    if (_unused)
        return;
    /* Not blocking on a FIFO, nor taking a terminal as the controlling one. */
    int const fd = ::open(_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            _give_up(std::string("cannot read it: ") + std::strerror(errno));
        return;
    }
    struct stat st {};
    std::deque<std::string> lines;
    if (::fstat(fd, &st) != 0)
        _give_up(std::string("cannot read it: ") + std::strerror(errno));
    else if (!S_ISREG(st.st_mode))
        _give_up("it is not a regular file");
    else if (!read_lines(fd, lines))
        _give_up(std::string("cannot read it: ") + std::strerror(errno));
    ::close(fd);
    if (_unused)
        return;
    for (std::string const &line : lines)
        add_history(line.c_str());
    /* A link to the file is kept: the rename replaces the file it names. */
    if (char *const target = ::realpath(_path.c_str(), nullptr)) {
        _path = target;
        std::free(target);
    }
}

void History_file::save() {
    if (_unused)
        return;
    make_folders_above(_path);
    std::string temporary = _path + ".XXXXXX";
    int const fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        _give_up(std::string("cannot write it: ") + std::strerror(errno));
        return;
    }
    bool written = write_history_to(fd);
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
