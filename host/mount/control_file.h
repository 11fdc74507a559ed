#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

/*
 * One conversation with a mount's control file, `/.control`: the bytes one
 * open file writes, read as a stream of lines, and what the lines print,
 * which the same open file reads back. Each complete line runs as the write
 * that completes it arrives (a line may be split across writes); the last
 * line needs no line end: it runs when the file is flushed (closed).
 *
 * A line is refused when it does not run (its runner throws Usage_error,
 * Nothing_raised or Line_refused) or when it grows longer than MAX_LINE bytes, which is
 * refused at once, before its end arrives. A refusal is logged as one line
 * on `log`, `vfs-host: .control: refused "LINE": REASON`, and the same words
 * without the prefix are what the conversation reads next. Nothing of a
 * refused line runs, however the writes cut it:
 * - when it is the first line a write brings (or continues), the write fails
 *   (EINVAL, ENXIO for Nothing_raised, or the error of a Line_refused) and
 *   nothing after it runs;
 * - when lines before it in the same write ran, the write takes the bytes up
 *   to the refused line only (a short count); the writer's next write, which
 *   starts with that line, then fails the same way, without a second word;
 * - when an earlier write brought its start, the write that brought the rest
 *   fails, and so does every write that repeats that rest (a writer's retry
 *   of what was not taken), until a write brings something else.
 * The kernel hands a large write over in pieces, each a write here; so a
 * line cut between two pieces is one an earlier write began.
 *
 * What the lines printed waits for the reader, MAX_PENDING bytes at the
 * most before the writer is held back: a write that finds that much unread
 * fails with EAGAIN and takes nothing, and a write whose lines bring the
 * unread output to it takes the bytes up to the end of the line that did (a
 * short count). So the unread output stays below MAX_PENDING and what one
 * line prints, and nothing a line printed is ever dropped. A conversation
 * opened for writing only cannot read: it keeps no output at all.
 */
class Control_stream {
public:
    static constexpr std::size_t MAX_LINE = 4096;
    static constexpr std::size_t MAX_PENDING = 1 << 20;

    /* Thrown by a runner for a line that cannot run, with the errno its write fails with. */
    struct Line_refused {
        int error;
        std::string why;
    };

    /* Runs one line (no line end); what it prints goes to `out`. */
    using Runner = std::function<void(std::string_view line, std::ostream &out)>;

    /* What the lines print is kept for the reader unless `read_back` is false. */
    Control_stream(Runner run, std::ostream &log, bool read_back = true)
        : _run_line(std::move(run)), _log(log), _kept(read_back) {}

    /* The outcome of a write: 0 and the bytes it took, or an errno. */
    struct Written {
        int error;
        std::size_t count;
    };

    Written write(std::string_view bytes);

    /* Runs a last line that has no line end; 0 or the errno of its refusal. */
    int flush();

    /* Takes up to `size` bytes of what the lines printed and no read took yet. */
    std::string read(std::size_t size);

    /* Whether some output waits to be read. */
    bool pending() const { return _read < _output.size(); }

    /* Whether so much output waits to be read that a write fails with EAGAIN. */
    bool full() const { return _output.size() - _read >= MAX_PENDING; }

private:
    /* Runs `line`; 0, or the errno of its refusal, which it logs and gives to the reader. */
    int _run(std::string_view line);

    /* Refuses `line` for `why`; returns `error`. */
    int _refuse(std::string_view line, std::string const &why, int error);

    std::unique_ptr<std::ostringstream> _take_out();

    Runner const _run_line;
    std::ostream &_log;
    bool const _kept;
    /* The line begun by earlier writes, MAX_LINE bytes at the most. */
    std::string _line;
    /* What a failed write brought of a refused line, which a retry repeats, and its errno. */
    struct Refused_bytes {
        std::string bytes;
        int error = 0;
    } _refused;
    /* What the lines printed; the first `_read` bytes were read. */
    std::string _output;
    std::size_t _read = 0;
    /* The stream the last line printed to, kept for the next; null while a line runs. */
    std::unique_ptr<std::ostringstream> _kept_out;
};
