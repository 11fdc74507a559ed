#include "check/tally_channel.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "base/write_all.h"

namespace {

/* The kinds of record. */
constexpr char TRIED = 't';
constexpr char FAILED = 'f';
constexpr char RUNNING = 'r';
constexpr char DONE = 'd';
constexpr char LOAD_ERROR = 'l';
constexpr char FORKED = 'k';

/* The most a record may hold: more is a garbled stream. */
constexpr std::uint32_t MAX_RECORD = 64u << 20;

void put_number(std::string &out, std::uint32_t n) {
    char bytes[4];
    std::memcpy(bytes, &n, sizeof bytes);
    out.append(bytes, sizeof bytes);
}

void put_text(std::string &out, std::string const &text) {
    put_number(out, static_cast<std::uint32_t>(text.size()));
    out += text;
}

void put_texts(std::string &out, std::vector<std::string> const &texts) {
    put_number(out, static_cast<std::uint32_t>(texts.size()));
    for (std::string const &t : texts)
        put_text(out, t);
}

std::string failure_payload(Check_failure const &f) {
    std::string out;
    put_text(out, f.what);
    put_texts(out, f.reproduction.options);
    put_texts(out, f.reproduction.lines);
    return out;
}

/* Reads a record's payload front to back; any read past its end marks it garbled. */
class Payload {
public:
    explicit Payload(std::string const &bytes) : _bytes(bytes) {}

    std::uint32_t number() {
        std::uint32_t n = 0;
        if (_bytes.size() - _at < sizeof n) {
            _garbled = true;
            return 0;
        }
        std::memcpy(&n, _bytes.data() + _at, sizeof n);
        _at += sizeof n;
        return n;
    }

    std::string text() {
        std::uint32_t const size = number();
        if (_bytes.size() - _at < size) {
            _garbled = true;
            return {};
        }
        std::string t = _bytes.substr(_at, size);
        _at += size;
        return t;
    }

    std::vector<std::string> texts() {
        std::vector<std::string> t;
        for (std::uint32_t n = number(); n > 0 && !_garbled; --n)
            t.push_back(text());
        return t;
    }

    Check_failure failure() {
        Check_failure f;
        f.what = text();
        f.reproduction.options = texts();
        f.reproduction.lines = texts();
        return f;
    }

    bool whole() const { return !_garbled && _at == _bytes.size(); }

private:
    std::string const &_bytes;
    std::size_t _at = 0;
    bool _garbled = false;
};

} // namespace

Tally_writer::Tally_writer(int fd) : _fd(fd), _pid(getpid()) {}

void Tally_writer::_record(char kind, std::string const &payload) {
    if (getpid() != _pid) {
        /* A copy a plug-in's fork made, back in the check: one small write, atomic on a pipe. */
        char const forked[] = {FORKED, 0, 0, 0, 0};
        static_cast<void>(!write(_fd, forked, sizeof forked));
        _exit(0);
    }
    std::string record(1, kind);
    put_text(record, payload);
    /* A failure means vfs-host is gone; the child ends with it. */
    static_cast<void>(write_all(_fd, record));
}

Check_tally::Observer Tally_writer::observer() {
    return {[this](unsigned cases) {
                std::string out;
                put_number(out, cases);
                _record(TRIED, out);
            },
            [this](Check_failure const &f) { _record(FAILED, failure_payload(f)); },
            [this](Check_failure const &f) { _record(RUNNING, failure_payload(f)); }};
}

void Tally_writer::done(std::string const &note) {
    _record(DONE, note);
}

void Tally_writer::load_error(std::string const &what) {
    _record(LOAD_ERROR, what);
}

bool Tally_reader::take(char const *bytes, std::size_t size) {
    _pending.append(bytes, size);
    std::size_t at = 0;
    while (_pending.size() - at >= 5) {
        std::uint32_t length = 0;
        std::memcpy(&length, _pending.data() + at + 1, sizeof length);
        if (length > MAX_RECORD)
            return false;
        if (_pending.size() - at - 5 < length)
            break;
        if (!_apply(_pending[at], _pending.substr(at + 5, length)))
            return false;
        at += 5 + length;
    }
    _pending.erase(0, at);
    return true;
}

bool Tally_reader::_apply(char kind, std::string const &bytes) {
    Payload p(bytes);
    switch (kind) {
    case TRIED:
        _tally.tried(p.number());
        break;
    case FAILED: {
        Check_failure f = p.failure();
        _tally.failed(std::move(f.what), std::move(f.reproduction));
        break;
    }
    case RUNNING:
        _running = p.failure();
        ++_steps;
        break;
    case DONE:
        _tally.note = bytes;
        _done = true;
        return true;
    case LOAD_ERROR:
        _load_error = bytes;
        return true;
    case FORKED:
        _forked = true;
        return true;
    default:
        return false;
    }
    return p.whole();
}
