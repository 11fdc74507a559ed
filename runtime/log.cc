#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include <sys/uio.h>
#include <unistd.h>

#include "fault_point.h"
#include <hosted/log.h>

namespace Orbeln {

/* Constructs the one instance of the log. */
struct Log_access {
    static Log &instance() {
        static Log log;
        return log;
    }
};

} // namespace Orbeln

namespace Hosted {

namespace {

/*
 * Collects the text of the open message, behind room for the prefix of its
 * line, so that the line is written from where it stands. It never throws:
 * a message is written between `_acquire` and `_release`, and a throw there
 * would leave the log locked; what does not fit in memory is cut. The
 * storage is kept from message to message, so a message no longer than the
 * ones before (or than the room reserved at the start) allocates nothing.
 */
class Message_output : public Orbeln::Output {
public:
    Message_output() {
        try {
            _line.reserve(RESERVED);
        } catch (std::bad_alloc const &) {
        }
        begin();
    }

    /* Drops the text of the last message; the room for the prefix fits in the string itself. */
    void begin() { _line.resize(PREFIX_ROOM); }

    std::string text() const { return _line.substr(PREFIX_ROOM); }

    /* Orbeln::Output */
    void out_char(char c) override { out_string(&c, 1); }

    void out_string(char const *s, std::size_t n) override {
        std::size_t const length = ::strnlen(s, n);
        try {
            _line.append(s, length);
        } catch (std::bad_alloc const &) {
            _line.append(s, std::min(length, _line.capacity() - _line.size()));
        }
    }

    /*
     * Writes the message to standard error as one line, errors marked (red on
     * a terminal): the prefix goes into the room before the text and the
     * line end behind it, so one write carries the line. Where the line end
     * does not fit without allocating, it follows in the same `writev`.
     */
    void write_line(Orbeln::Log::Type type) {
        char const *prefix = "";
        char const *suffix = "\n";
        if (type == Orbeln::Log::ERROR) {
            bool const terminal = ::isatty(STDERR_FILENO);
            prefix = terminal ? "\033[31mError: " : "Error: ";
            suffix = terminal ? "\033[0m\n" : "\n";
        }
        std::size_t const prefix_length = std::strlen(prefix);
        std::size_t const suffix_length = std::strlen(suffix);
        char *const start = _line.data() + PREFIX_ROOM - prefix_length;
        std::memcpy(start, prefix, prefix_length);
        if (_line.capacity() - _line.size() >= suffix_length) {
            _line.append(suffix, suffix_length);
            iovec line{start, _line.size() - PREFIX_ROOM + prefix_length};
            write_stderr(&line, 1);
        } else {
            iovec pieces[]{{start, _line.size() - PREFIX_ROOM + prefix_length},
                           {const_cast<char *>(suffix), suffix_length}};
            write_stderr(pieces, 2);
        }
    }

private:
    /* Room for every message the system writes, and for most a host writes. */
    static constexpr std::size_t RESERVED = 1024;

    /* The longest prefix, "\033[31mError: "; short enough to need no allocation. */
    static constexpr std::size_t PREFIX_ROOM = 12;

    std::string _line;

    /*
     * Writes all `count` pieces to standard error, or as much as the
     * descriptor takes: after a partial write the rest follows.
     */
    static void write_stderr(iovec *pieces, int count) {
        while (count > 0) {
            ssize_t const n = count == 1 ? ::write(STDERR_FILENO, pieces->iov_base, pieces->iov_len)
                                         : ::writev(STDERR_FILENO, pieces, count);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            /* Drops what was written: whole pieces, then the written start of the next. */
            auto done = static_cast<std::size_t>(n);
            for (; count > 0 && done >= pieces->iov_len; pieces++, count--)
                done -= pieces->iov_len;
            if (count > 0) {
                pieces->iov_base = static_cast<char *>(pieces->iov_base) + done;
                pieces->iov_len -= done;
            }
        }
    }
};

} // namespace

/*
 * The state of the log. `mutex` is held from `_acquire` to `_release`, so
 * messages of different threads never mix, and guards the active capture.
 */
struct Log_sink {
    std::mutex mutex;
    Orbeln::Log::Type type = Orbeln::Log::LOG;
    Message_output output;
    Log_capture *capture = nullptr;

    std::atomic<bool> quiet{false};

    /* With `mutex` held. */
    void deliver() {
        if (type == Orbeln::Log::LOG && quiet.load(std::memory_order_relaxed))
            return;
        if (capture)
            capture->_messages.push_back(Log_message{type, output.text()});
        else
            output.write_line(type);
    }

    void attach(Log_capture *c) {
        std::lock_guard guard(mutex);
        capture = c;
    }

    void detach(Log_capture *c) {
        std::lock_guard guard(mutex);
        if (capture == c)
            capture = nullptr;
    }

    std::vector<Log_message> messages(Log_capture const &c) {
        std::lock_guard guard(mutex);
        return c._messages;
    }
};

namespace {

/* The one sink; not exported, so the log's calls reach it directly. */
Log_sink &the_sink() {
    static Log_sink sink;
    return sink;
}

/*
 * The sink, with the room its messages are collected in, is made when the
 * runtime is loaded: no message pays for it.
 */
[[maybe_unused]] Log_sink const &sink_made_at_load = the_sink();

} // namespace

Log_capture::Log_capture() {
    the_sink().attach(this);
}

Log_capture::~Log_capture() {
    the_sink().detach(this);
}

std::vector<Log_message> Log_capture::messages() const {
    return the_sink().messages(*this);
}

void quiet_log(bool quiet) {
    the_sink().quiet.store(quiet, std::memory_order_relaxed);
}

} // namespace Hosted

Orbeln::Log &Orbeln::Log::log() {
    return Log_access::instance();
}

void Orbeln::Log::_acquire(Type type) {
    /* An injected fault throws before the lock is taken. */
    Hosted::log_fault().check();

    Hosted::Log_sink &sink = Hosted::the_sink();
    sink.mutex.lock();
    sink.type = type;
    sink.output.begin();
}

void Orbeln::Log::_release() {
    Hosted::Log_sink &sink = Hosted::the_sink();
    /* Unlocked also when delivering the message throws. */
    std::unique_lock const lock(sink.mutex, std::adopt_lock);
    sink.deliver();
}

Orbeln::Output &Orbeln::Log::output() {
    return Hosted::the_sink().output;
}
