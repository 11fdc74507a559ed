#include "cli/script_input.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "base/usage_error.h"
#include "plugins/serve_until_readable.h"

namespace {

/* The bytes one read asks for. */
constexpr std::size_t CHUNK = 64 * 1024;

} // namespace

Script_input::Script_input(int fd, std::string name, Hosted::Entrypoint &ep)
    : _fd(fd), _name(std::move(name)), _ep(ep) {}

bool Script_input::next(std::string &line) {
    /* Bytes after _start known to hold no line end. */
    std::size_t scanned = 0;
    for (;;) {
        // Resumes behind the bytes already searched, so a long line that comes in small reads is
        // not scanned again from its start.
        std::size_t const end = _buffer.find('\n', _start + scanned);
        std::size_t const length = (end == std::string::npos ? _buffer.size() : end) - _start;
        // An unfinished line counts too, so input without line ends cannot grow the buffer without
        // limit.
        if (length > MAX_SCRIPT_LINE)
            throw Usage_error("a line is at most " + std::to_string(MAX_SCRIPT_LINE) + " bytes");
        // "a\nb" gives two lines, "a\n" just one: an empty rest at the end is no line.
        if (end != std::string::npos || (_ended && length > 0)) {
            line.assign(_buffer, _start, length);
            _start += length + (end != std::string::npos);
            return true;
        }
        if (_ended)
            return false;
        scanned = length;
        _read_more();
    }
}

void Script_input::_read_more() {
    /* What was taken goes; the line begun stays. */
    _buffer.erase(0, _start);
    _start = 0;

    serve_until_readable(_ep, _fd);
    std::size_t const old_size = _buffer.size();
    _buffer.resize(old_size + CHUNK);
    ssize_t n;
    do
        n = ::read(_fd, _buffer.data() + old_size, CHUNK);
    while (n < 0 && errno == EINTR);
    // Kept at once, as the resize may change errno.
    int const error = errno;
    _buffer.resize(old_size + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n < 0)
        throw Script_error("cannot read the script " + _name + ": " + std::strerror(error));
    _ended = n == 0;
}

int open_script(std::string const &path) {
    if (path == "-")
        return STDIN_FILENO;
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw Script_error("cannot read the script " + path + ": " + std::strerror(errno));
    return fd;
}
