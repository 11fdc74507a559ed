#include "mount/control_file.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <sstream>

#include "base/text_format.h"
#include "base/usage_error.h"
#include "commands/nothing_raised.h"

namespace {

std::string const too_long = "longer than " + std::to_string(Control_stream::MAX_LINE) + " bytes";

} // namespace

int Control_stream::_refuse(std::string_view line, std::string const &why, int error) {
    /* Quoted: a line may hold any byte, the log line stays one line. */
    std::string const words = "refused " + quoted(cut_word(line)) + ": " + why;
    _log << "vfs-host: .control: " << words << std::endl;
    if (_kept)
        _output += words + '\n';
    return error;
}

/*
 * The stream a line prints to, as a fresh one would be. Making a string
 * stream costs more than running most lines, so one is kept from line to
 * line; a line run while another runs (a second write of the conversation
 * served during the first's wait) gets one of its own.
 */
std::unique_ptr<std::ostringstream> Control_stream::_take_out() {
    std::unique_ptr<std::ostringstream> out = std::move(_kept_out);
    if (!out)
        return std::make_unique<std::ostringstream>();
    out->str(std::string());
    out->clear();
    out->flags(std::ios_base::skipws | std::ios_base::dec);
    out->precision(6);
    out->width(0);
    out->fill(' ');
    return out;
}

int Control_stream::_run(std::string_view line) {
    std::unique_ptr<std::ostringstream> out = _take_out();
    std::optional<Line_refused> refusal;
    try {
        _run_line(line, *out);
    } catch (Usage_error const &e) {
        refusal = Line_refused{EINVAL, e.what()};
    } catch (Nothing_raised const &e) {
        refusal = Line_refused{ENXIO, e.what()};
    } catch (Line_refused const &e) {
        refusal = e;
    }
    /* What it printed before a refusal stays, ahead of the refusal's words. */
    if (_kept)
        _output += out->view();
    _kept_out = std::move(out);
    return refusal ? _refuse(line, refusal->why, refusal->error) : 0;
}

Control_stream::Written Control_stream::write(std::string_view bytes) {
    if (!_refused.bytes.empty()) {
        /* A retry of what a failed write brought: it fails the same way, said once. */
        if (bytes.starts_with(_refused.bytes))
            return {_refused.error, 0};
        _refused = {};
    }
    /* The reader has not caught up: nothing more runs until it has. */
    if (full())
        return {EAGAIN, 0};
    std::size_t taken = 0;
    while (taken < bytes.size()) {
        std::string_view const rest = bytes.substr(taken);
        std::size_t const end = rest.find('\n');
        std::string_view const part = rest.substr(0, end);
        /* The bytes of this line the writer would send again, its line end included. */
        std::string_view const again = rest.substr(
            0, std::min(end == std::string_view::npos ? rest.size() : end + 1, MAX_LINE + 1));
        int error = 0;
        if (_line.size() + part.size() > MAX_LINE) {
            /* Refused before its end arrives, by the write that begins it or goes beyond. */
            if (taken > 0)
                return {0, taken};
            error = _refuse(_line + std::string(part.substr(0, SHOWN_BYTES + 1)), too_long, EINVAL);
        } else {
            _line.append(part);
            if (end == std::string_view::npos)
                return {0, bytes.size()};
            std::string line;
            line.swap(_line);
            bool const continued = taken == 0 && line.size() > part.size();
            error = _run(line);
            if (error && taken > 0) {
                /* Left to the writer's next write, which starts with it and fails. */
                _refused = {std::string(again), error};
                return {0, taken};
            }
            if (error && !continued)
                return {error, 0};
        }
        if (error) {
            /* Its start came with an earlier write: a retry brings the rest alone. */
            _line.clear();
            _refused = {std::string(again), error};
            return {error, 0};
        }
        taken += end + 1;
        if (full())
            return {0, taken};
    }
    return {0, taken};
}

int Control_stream::flush() {
    if (_line.empty())
        return 0;
    std::string line;
    line.swap(_line);
    return _run(line);
}

std::string Control_stream::read(std::size_t size) {
    std::string got = _output.substr(_read, size);
    _read += got.size();
    /* What was read goes once it is half of what is kept: the rest is never more than twice. */
    if (_read * 2 >= _output.size()) {
        _output.erase(0, _read);
        _read = 0;
    }
    return got;
}
