#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <backend_control.h>
#include <hosted/entrypoint.h>
#include <hosted/heap.h>

/*
 * The control file of a mount, `/.control`: what a program writes to it runs
 * on the backend and the heap, on the entrypoint's thread. One command a line,
 * in the words of a script line (`#` starts a comment, blank lines are
 * skipped):
 *
 *   usb-event              the backend raises one I/O event now
 *   handle-events          the backend runs its event handling
 *   fail-alloc N ram|caps  the Nth allocation from now fails (N: 1 to 1000000)
 */
struct Control_command {
    enum class Word { USB_EVENT, HANDLE_EVENTS, FAIL_ALLOC };

    Word word;
    unsigned count = 0;
    Hosted::Fault fault = Hosted::Fault::OUT_OF_RAM;

    bool operator==(Control_command const &) const = default;
};

/* The command of one line (without its line end); none for a blank or comment line. Throws
 * Usage_error with the reason a line is refused. */
std::optional<Control_command> parse_control_line(std::string_view line);

/*
 * The bytes written to one open control file, read as a stream of lines.
 * Each complete line runs as the write that completes it arrives (a line may
 * be split across writes), and the signals it raised are dispatched before
 * the next line runs. A line is refused when it is malformed, longer than
 * MAX_LINE bytes, or cannot run (`usb-event` with nothing to raise):
 * - when it is the first line the write brings (or completes), the write
 *   fails, EINVAL, or ENXIO for an event that cannot be raised; the refusal
 *   is logged as one line on `log`, and nothing after it in the write runs;
 * - when lines before it in the same write ran, the write takes the bytes up
 *   to the refused line only (a short count, as the kernel gives for a large
 *   write that fails midway); the writer's next write, which starts with
 *   that line, then fails as above.
 * Nothing of a refused line is kept. The last line needs no line end: it
 * runs when the file is flushed (closed).
 */
class Control_stream {
public:
    static constexpr std::size_t MAX_LINE = 4096;

    /* The outcome of a write: 0 and the bytes it took, or an errno. */
    struct Written {
        int error;
        std::size_t count;
    };

    Control_stream(Backend_control &backend, Hosted::Heap &heap, Hosted::Entrypoint &ep,
                   std::ostream &log)
        : _backend(backend), _heap(heap), _ep(ep), _log(log) {}

    Written write(std::string_view bytes);

    /* Runs a last line that has no line end; 0 or the errno of its refusal. */
    int flush();

private:
    struct Refusal {
        int error;
        std::string why;
    };

    /* Runs `line`, or says why it refuses it. */
    std::optional<Refusal> _run(std::string_view line);

    /* Logs the refusal of `line`; returns its errno. */
    int _refused(std::string_view line, Refusal const &r);

    /* Adds `part` to the line begun, keeping at most MAX_LINE + 1 bytes. */
    void _keep(std::string_view part);

    Backend_control &_backend;
    Hosted::Heap &_heap;
    Hosted::Entrypoint &_ep;
    std::ostream &_log;
    /* The line begun by earlier writes, at most MAX_LINE + 1 bytes of it. */
    std::string _line;
};
