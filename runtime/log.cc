#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include <unistd.h>

#include "fault_point.h"
#include "word_mutex.h"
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
 * Collects the text of the open message behind room for the prefix of its
 * line, with room for the line end always kept behind the text, so that the
 * line is written from where it stands in one write. It never throws: a
 * message is written between `_acquire` and `_release`, and a throw there
 * would leave the log locked; what does not fit in memory is cut.
 *
 * The first storage is part of the object, enough for every message the
 * system writes and for most a host writes; a longer message moves the text
 * to a larger block from the heap, which is kept from then on (to the end of
 * the process), so a message no longer than the ones before allocates
 * nothing.
 */
class Message_output : public Orbeln::Output {
public:
    constexpr Message_output() = default;

    /* Drops the text of the last message. */
    void begin() { _end = PREFIX_ROOM; }

    std::string text() const { return std::string(_start() + PREFIX_ROOM, _end - PREFIX_ROOM); }

    /* Orbeln::Output */
    void out_char(char c) override {
        if (c != 0 && _room_for(1) == 1)
            _start()[_end++] = c;
    }

    void out_string(char const *s, std::size_t n) override {
        std::size_t const length = _room_for(::strnlen(s, n));
        std::memcpy(_start() + _end, s, length);
        _end += length;
    }

    /*
     * Writes the message to standard error as one line, errors marked (red on
     * a terminal): the prefix goes into the room before the text and the
     * line end behind it.
     */
    void write_line(Orbeln::Log::Type type) {
        if (type == Orbeln::Log::ERROR) {
            write_error_line();
            return;
        }
        char *const start = _start();
        start[_end] = '\n';
        write_stderr(start + PREFIX_ROOM, _end - PREFIX_ROOM + 1);
    }

private:
    /* The longest prefix, "\033[31mError: ", and the longest line end, "\033[0m\n". */
    static constexpr std::size_t PREFIX_ROOM = 12;
    static constexpr std::size_t SUFFIX_ROOM = 5;

    /* The text that fits in the first storage. */
    static constexpr std::size_t FIRST_ROOM = 1024;

    char _first[PREFIX_ROOM + FIRST_ROOM + SUFFIX_ROOM]{};
    /* The block the text moved to, or null while it is in `_first`. */
    char *_grown = nullptr;
    /* Where the text may end in the storage; the line end's room follows. */
    std::size_t _limit = PREFIX_ROOM + FIRST_ROOM;
    /* Where the text ends now. */
    std::size_t _end = PREFIX_ROOM;

    /* Off the path of the plain lines, which need neither the terminal's look-up nor a prefix. */
    [[gnu::noinline]] void write_error_line() {
        char *const start = _start();
        bool const terminal = ::isatty(STDERR_FILENO);
        char const *const prefix = terminal ? "\033[31mError: " : "Error: ";
        char const *const suffix = terminal ? "\033[0m\n" : "\n";
        std::size_t const prefix_length = std::strlen(prefix);
        std::size_t const suffix_length = std::strlen(suffix);
        std::memcpy(start + PREFIX_ROOM - prefix_length, prefix, prefix_length);
        std::memcpy(start + _end, suffix, suffix_length);
        write_stderr(start + PREFIX_ROOM - prefix_length,
                     prefix_length + _end - PREFIX_ROOM + suffix_length);
    }

    char *_start() { return _grown ? _grown : _first; }
    char const *_start() const { return _grown ? _grown : _first; }

    /* How many of `n` more characters fit, after growing the storage if they do not. */
    std::size_t _room_for(std::size_t n) {
        if (n > _limit - _end)
            _grow(n);
        return std::min(n, _limit - _end);
    }

    /* Moves the text to a block that holds `n` more characters; leaves it where it is if none. */
    [[gnu::noinline]] void _grow(std::size_t n) {
        std::size_t const most = SIZE_MAX / 2 - SUFFIX_ROOM;
        if (n > most - _end)
            return;
        std::size_t const limit = std::max(_end + n, std::min(2 * _limit, most));
        char *const block = new (std::nothrow) char[limit + SUFFIX_ROOM];
        if (block == nullptr)
            return;
        std::memcpy(block, _start(), _end);
        delete[] _grown;
        _grown = block;
        _limit = limit;
    }

    /* Writes the line to standard error, or as much as the descriptor takes: after a partial
     * write the rest follows. */
    static void write_stderr(char const *line, std::size_t size) {
        while (size > 0) {
            ssize_t const n = ::write(STDERR_FILENO, line, size);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            line += n;
            size -= static_cast<std::size_t>(n);
        }
    }
};

} // namespace

/*
 * The state of the log. `mutex` is held from `_acquire` to `_release`, so
 * messages of different threads never mix, and guards the active capture.
 */
struct Log_sink {
    Word_mutex mutex;
    Orbeln::Log::Type type = Orbeln::Log::LOG;
    Message_output output;
    Log_capture *capture = nullptr;

    std::atomic<bool> quiet{false};

    /* With `mutex` held. */
    void deliver() {
        if (type == Orbeln::Log::LOG && quiet.load(std::memory_order_relaxed))
            return;
        if (capture)
            keep();
        else
            output.write_line(type);
    }

    /* Off the path of the lines to standard error: with `mutex` held, and only while captured. */
    [[gnu::noinline]] void keep() {
        capture->_messages.push_back(Log_message{type, output.text()});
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

/*
 * The one sink, made before any code of the process runs, and not exported,
 * so that the log's calls reach it directly: no message pays for making it,
 * and a message of any static constructor finds it.
 */
constinit Log_sink the_sink;

} // namespace

Log_capture::Log_capture() {
    the_sink.attach(this);
}

Log_capture::~Log_capture() {
    the_sink.detach(this);
}

std::vector<Log_message> Log_capture::messages() const {
    return the_sink.messages(*this);
}

void quiet_log(bool quiet) {
    the_sink.quiet.store(quiet, std::memory_order_relaxed);
}

} // namespace Hosted

Orbeln::Log &Orbeln::Log::log() {
    return Log_access::instance();
}

void Orbeln::Log::_acquire(Type type) {
    /* An injected fault throws before the lock is taken. */
    Hosted::log_fault().check();

    Hosted::the_sink.mutex.lock();
    Hosted::the_sink.type = type;
    Hosted::the_sink.output.begin();
}

void Orbeln::Log::_release() {
    Hosted::Log_sink &sink = Hosted::the_sink;
    /* Unlocked also when delivering the message throws. */
    std::unique_lock const lock(sink.mutex, std::adopt_lock);
    sink.deliver();
}

Orbeln::Output &Orbeln::Log::output() {
    return Hosted::the_sink.output;
}
