/*
 * Takes the place of std::cout's buffer, collects output in a fixed array and writes it to the
 * descriptor, keeping the first error for finish().
 */
#include "cli/checked_stdout.h"

#include <cerrno>
#include <iostream>
#include <unistd.h>

Checked_stdout::Checked_stdout() : _previous(std::cout.rdbuf(this)) {
    setp(_buffer, _buffer + sizeof(_buffer));
}

Checked_stdout::~Checked_stdout() {
    _write_out();
    // std::cout outlives this object, so it must not keep pointing here.
    std::cout.rdbuf(_previous);
}

int Checked_stdout::finish() {
    _write_out();
    return _error;
}

Checked_stdout::int_type Checked_stdout::overflow(int_type c) {
    // This empties the buffer even when the write fails, so c always has room; eof then reports
    // the loss.
    bool const written = _write_out();
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return written ? traits_type::not_eof(c) : traits_type::eof();
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return written ? c : traits_type::eof();
}

int Checked_stdout::sync() {
    return _write_out() ? 0 : -1;
}

bool Checked_stdout::_write_out() {
    char const *next = pbase();
    bool written = true;
    while (next < pptr()) {
        ssize_t const n = ::write(STDOUT_FILENO, next, static_cast<std::size_t>(pptr() - next));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Later failures leave the first cause in place; a write returning 0 counts as EIO.
            if (_error == 0)
                _error = n < 0 ? errno : EIO;
            written = false;
            break;
        }
        next += n;
    }
    setp(_buffer, _buffer + sizeof(_buffer));
    return written;
}
