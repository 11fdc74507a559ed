#include <cerrno>
#include <mutex>
#include <new>
#include <string>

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
 * the log locked; what does not fit in memory is cut.
 */
class Message_output : public Orbeln::Output {
public:
    std::string text;

    /* Orbeln::Output */
    void out_char(char c) override { out_string(&c, 1); }

    void out_string(char const *s, std::size_t n) override {
        try {
            for (std::size_t i = 0; i < n && s[i] != '\0'; ++i)
                text.push_back(s[i]);
        } catch (std::bad_alloc const &) {
        }
    }
};

/* Writes all of `line` to standard error, or as much as the descriptor takes. */
void write_stderr(std::string const &line) {
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

std::string stderr_line(Orbeln::Log::Type type, std::string const &text) {
    if (type != Orbeln::Log::ERROR)
        return text + "\n";
    if (::isatty(STDERR_FILENO))
        return "\033[31mError: " + text + "\033[0m\n";
    return "Error: " + text + "\n";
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
            write_stderr(stderr_line(type, output.text));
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
