#include <algorithm>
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
 * Collects the text of the open message. It never throws: a message is
 * written between `_acquire` and `_release`, and a throw there would leave
 * the log locked; what does not fit in memory is cut. The text's storage is
 * kept from message to message, so a message no longer than the ones before
 * (or than the room reserved at the start) allocates nothing.
 */
class Message_output : public Orbeln::Output {
public:
    std::string text;

    Message_output() {
        try {
            text.reserve(RESERVED);
        } catch (std::bad_alloc const &) {
        }
    }

    /* Orbeln::Output */
    void out_char(char c) override { out_string(&c, 1); }

    void out_string(char const *s, std::size_t n) override {
        std::size_t const length = ::strnlen(s, n);
        try {
            text.append(s, length);
        } catch (std::bad_alloc const &) {
            text.append(s, std::min(length, text.capacity() - text.size()));
        }
    }

private:
    /* Room for every message the system writes, and for most a host writes. */
    static constexpr std::size_t RESERVED = 1024;
};

/*
 * Writes the pieces of one line to standard error with one `writev`, or as
 * much as the descriptor takes: after a partial write the rest follows.
 */
void write_stderr(iovec *pieces, int count) {
    while (count > 0) {
        ssize_t const n = ::writev(STDERR_FILENO, pieces, count);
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

/* The line of a message on standard error: errors marked, red on a terminal. */
void write_line(Orbeln::Log::Type type, std::string const &text) {
    char const *prefix = "";
    char const *suffix = "\n";
    if (type == Orbeln::Log::ERROR) {
        bool const terminal = ::isatty(STDERR_FILENO);
        prefix = terminal ? "\033[31mError: " : "Error: ";
        suffix = terminal ? "\033[0m\n" : "\n";
    }
    auto const piece = [](char const *s, std::size_t n) { return iovec{const_cast<char *>(s), n}; };
    iovec pieces[]{piece(prefix, std::strlen(prefix)), piece(text.data(), text.size()),
                   piece(suffix, std::strlen(suffix))};
    write_stderr(pieces, 3);
}

} // namespace

/*
 * The state of the log. `message_mutex` is held from `_acquire` to
 * `_release`, so messages of different threads never mix; `sink_mutex`
 * guards the active capture.
 */
struct Log_sink {
    std::mutex message_mutex;
    Orbeln::Log::Type type = Orbeln::Log::LOG;
    Message_output output;

    std::mutex sink_mutex;
    Log_capture *capture = nullptr;

    static Log_sink &get() {
        static Log_sink sink;
        return sink;
    }

    void deliver() {
        std::lock_guard guard(sink_mutex);
        if (capture)
            capture->_messages.push_back(Log_message{type, output.text});
        else
            write_line(type, output.text);
    }

    void attach(Log_capture *c) {
        std::lock_guard guard(sink_mutex);
        capture = c;
    }

    void detach(Log_capture *c) {
        std::lock_guard guard(sink_mutex);
        if (capture == c)
            capture = nullptr;
    }

    std::vector<Log_message> messages(Log_capture const &c) {
        std::lock_guard guard(sink_mutex);
        return c._messages;
    }
};

namespace {

/* The sink, with the room its messages are collected in, is made when the runtime is loaded: no
 * message pays for it. */
[[maybe_unused]] Log_sink const &sink_made_at_load = Log_sink::get();

} // namespace

Log_capture::Log_capture() {
    Log_sink::get().attach(this);
}

Log_capture::~Log_capture() {
    Log_sink::get().detach(this);
}

std::vector<Log_message> Log_capture::messages() const {
    return Log_sink::get().messages(*this);
}

} // namespace Hosted

Orbeln::Log &Orbeln::Log::log() {
    return Log_access::instance();
}

void Orbeln::Log::_acquire(Type type) {
    /* An injected fault throws before the lock is taken. */
    Hosted::log_fault().check();

    Hosted::Log_sink &sink = Hosted::Log_sink::get();
    sink.message_mutex.lock();
    sink.type = type;
    sink.output.text.clear();
}

void Orbeln::Log::_release() {
    Hosted::Log_sink &sink = Hosted::Log_sink::get();
    /* Unlocked also when delivering the message throws. */
    std::unique_lock const lock(sink.message_mutex, std::adopt_lock);
    sink.deliver();
}

Orbeln::Output &Orbeln::Log::output() {
    return Hosted::Log_sink::get().output;
}
