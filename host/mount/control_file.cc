#include "mount/control_file.h"

#include <cerrno>
#include <string>
#include <vector>

#include "commands/command_words.h"
#include "commands/fail_alloc.h"
#include "commands/text_format.h"
#include "commands/usage_error.h"

namespace {

/* How a refused line is shown in the log: in full up to this length. */
constexpr std::size_t SHOWN = 80;

std::string shown(std::string_view line) {
    return line.size() <= SHOWN ? std::string(line) : std::string(line.substr(0, SHOWN)) + "...";
}

} // namespace

std::optional<Control_command> parse_control_line(std::string_view line) {
    using Word = Control_command::Word;
    std::vector<std::string> const w = split_command_words(line);
    if (w.empty())
        return std::nullopt;
    if (w[0] == "usb-event" || w[0] == "handle-events") {
        if (w.size() != 1)
            throw Usage_error("usage: " + w[0]);
        return Control_command{w[0] == "usb-event" ? Word::USB_EVENT : Word::HANDLE_EVENTS};
    }
    if (w[0] == "fail-alloc") {
        if (w.size() != 3)
            throw Usage_error("usage: fail-alloc N ram|caps");
        Fail_alloc const f = fail_alloc_of(w[1], w[2]);
        return Control_command{Word::FAIL_ALLOC, f.n, f.fault};
    }
    /* Quoted: a word may hold any byte (a "\n" escape), the log line stays one line. */
    throw Usage_error("unknown command " + quoted(w[0]) +
                      " (the control file takes usb-event, handle-events, fail-alloc N ram|caps)");
}

std::optional<Control_stream::Refusal> Control_stream::_run(std::string_view line) {
    if (line.size() > MAX_LINE)
        return Refusal{EINVAL, "longer than " + std::to_string(MAX_LINE) + " bytes"};
    std::optional<Control_command> command;
    try {
        command = parse_control_line(line);
    } catch (Usage_error const &e) {
        return Refusal{EINVAL, e.what()};
    }
    if (!command)
        return std::nullopt;
    switch (command->word) {
    case Control_command::Word::USB_EVENT:
        if (!_backend.raise_io_event())
            return Refusal{ENXIO, _backend.makes_up_events()
                                      ? "no device plugged yet"
                                      : "the " + std::string(_backend.name()) +
                                            " backend makes no events up"};
        break;
    case Control_command::Word::HANDLE_EVENTS:
        _backend.handle_events();
        break;
    case Control_command::Word::FAIL_ALLOC:
        _heap.fail_nth(command->count, command->fault);
        break;
    }
    /* What the command raised is delivered before the next one runs, as between two handlers. */
    _ep.dispatch_pending();
    return std::nullopt;
}

int Control_stream::_refused(std::string_view line, Refusal const &r) {
    _log << "vfs-host: .control: refused " << quoted(shown(line)) << ": " << r.why << std::endl;
    return r.error;
}

void Control_stream::_keep(std::string_view part) {
    std::size_t const room = MAX_LINE + 1 - std::min(_line.size(), MAX_LINE + 1);
    _line.append(part.substr(0, room));
}

Control_stream::Written Control_stream::write(std::string_view bytes) {
    std::size_t taken = 0;
    while (taken < bytes.size()) {
        std::string_view const rest = bytes.substr(taken);
        std::size_t const end = rest.find('\n');
        /* A line that goes on in the next write; beyond the limit only its length matters. */
        _keep(rest.substr(0, end));
        if (end == std::string_view::npos)
            return {0, bytes.size()};
        std::string line;
        line.swap(_line);
        if (std::optional<Refusal> const r = _run(line)) {
            /* A later line is left to the writer's next write, which it starts. */
            if (taken > 0)
                return {0, taken};
            return {_refused(line, *r), 0};
        }
        taken += end + 1;
    }
    return {0, taken};
}

int Control_stream::flush() {
    if (_line.empty())
        return 0;
    std::string line;
    line.swap(_line);
    std::optional<Refusal> const r = _run(line);
    return r ? _refused(line, *r) : 0;
}
