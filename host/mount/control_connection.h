#pragma once

#include <ostream>
#include <string_view>

#include "mount/connection.h"
#include "mount/control_file.h"

/* What a conversation with the control file needs of the mount. */
class Control_lines {
public:
    /*
     * Runs one line the conversation received, inside request `req`, on the
     * conversation's file system `file_system`, which a `use` changes; it
     * prints to `out`.
     */
    virtual void run_line(fuse_req_t req, std::string_view line, std::ostream &out,
                          std::size_t &file_system) = 0;

    /* The lines of one request ran: what they raised may have made files readable. */
    virtual void lines_ran() = 0;

protected:
    ~Control_lines() = default;
};

/*
 * One open of the control file: a conversation of its own (see
 * control_file.h). Lines run as the writes (or the flush, for a last line
 * without a line end) bring them; reads take what they printed, whatever
 * the offset; its commands go to fs0 until its own `use` picks another
 * file system. It is readable while output waits and writable until so much
 * waits that a write fails; an open for writing only (`read_back` false)
 * keeps no output. `lines` must outlive it.
 */
class Control_connection final : public Connection {
public:
    Control_connection(Control_lines &lines, std::ostream &log, bool read_back)
        : _lines(lines),
          _stream([this](std::string_view line,
                         std::ostream &out) { _lines.run_line(_req, line, out, _file_system); },
                  log, read_back) {}

    /* Connection */
    int read(fuse_req_t req, std::size_t size, std::uint64_t offset) override;
    int write(fuse_req_t req, std::string_view bytes, std::uint64_t offset) override;
    int flush(fuse_req_t req) override;
    bool readable() const override { return _stream.pending(); }
    bool writable() const override { return !_stream.full(); }

private:
    Control_lines &_lines;
    /* The write or flush whose lines run now. */
    fuse_req_t _req = nullptr;
    /* The file system the conversation's commands go to: fs0 until a `use`. */
    std::size_t _file_system = 0;
    Control_stream _stream;
};
