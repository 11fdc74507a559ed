#include "mount/control_connection.h"

#include <string>

int Control_connection::read(fuse_req_t req, std::size_t size, std::uint64_t) {
    /* What the lines printed, in order; nothing pending is the end. */
    std::string const text = _stream.read(size);
    fuse_reply_buf(req, text.data(), text.size());
    return ANSWERED;
}

int Control_connection::write(fuse_req_t req, std::string_view bytes, std::uint64_t) {
    /* Each line's raise is delivered before the reply: its poller wakes ahead of the writer. */
    _req = req;
    Control_stream::Written const w = _stream.write(bytes);
    _req = nullptr;
    _lines.lines_ran();
    if (w.error)
        return w.error;
    fuse_reply_write(req, w.count);
    return ANSWERED;
}

int Control_connection::flush(fuse_req_t req) {
    /* A close: the last line written may have no line end. */
    _req = req;
    int const error = _stream.flush();
    _req = nullptr;
    _lines.lines_ran();
    return error;
}
