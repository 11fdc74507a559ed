/*
 * A mount's control file over arbitrary streams of writes. The input is a
 * sequence of writes, each a length byte (0 stands for 1024) and that many
 * bytes (fewer at the end of the input); the stream is flushed at the end,
 * as a close does. The writer retries a short write with its rest, as
 * write loops do. Nothing may crash, and each write's outcome must be what
 * the control file promises:
 * - an error is EINVAL or ENXIO and takes no byte; its reason is what the
 *   conversation reads next, and each refused line is logged once;
 * - a success takes the whole write, or stops just after a line end, where
 *   the refused line starts that the retry then meets first.
 */

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <backend_control.h>

#include "base/usage_error.h"
#include "commands/command_words.h"
#include "commands/nothing_raised.h"
#include "mount/control_file.h"

namespace {

/* A backend that has a device exactly while its raises alternate; it records nothing. */
class Toggling_backend : public Backend_control {
public:
    char const *name() const override { return "sim"; }
    void configure(Backend_settings const &) override {}
    bool raise_io_event() override { return _plugged = !_plugged; }
    bool makes_up_events() const override { return true; }
    void handle_events() override {}
    std::chrono::steady_clock::time_point last_raise() const override { return {}; }
    std::size_t raises() const override { return 0; }
    Usb_device_access *usb() override { return nullptr; }
    void shutdown() override {}

private:
    bool _plugged = false;
};

/* Aborts, naming the line of the promise that did not hold. */
void require(bool holds, int line) {
    if (holds)
        return;
    std::fprintf(stderr, "fuzz_control_stream.cc:%d: a promise does not hold\n", line);
    std::abort();
}

std::size_t lines_of(std::ostringstream const &log) {
    std::size_t n = 0;
    for (char const c : log.str())
        n += c == '\n';
    return n;
}

/*
 * Runs a line as the mount's session does, for the two commands that answer
 * at once: usb-event, which is refused while the backend has no device, and
 * handle-events; any other word is a usage error.
 */
void run_line(Backend_control &backend, std::string_view line, std::ostream &out) {
    std::vector<std::string> const words = split_command_words(line);
    if (words.empty())
        return;
    if (words == std::vector<std::string>{"usb-event"}) {
        if (!backend.raise_io_event())
            throw Nothing_raised("no device plugged yet");
        out << "raised\n";
    } else if (words == std::vector<std::string>{"handle-events"}) {
        backend.handle_events();
        out << "handled\n";
    } else {
        throw Usage_error("unknown command");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const *data, std::size_t size) {
    Toggling_backend backend;
    std::ostringstream log;
    std::size_t errors = 0;
    {
        Control_stream stream(
            [&backend](std::string_view line, std::ostream &out) { run_line(backend, line, out); },
            log);
        std::string_view input(reinterpret_cast<char const *>(data), size);
        while (!input.empty()) {
            std::size_t const byte = static_cast<unsigned char>(input[0]);
            std::size_t const length = byte ? byte : 1024;
            std::string_view write = input.substr(1, length);
            input.remove_prefix(1 + write.size());
            while (!write.empty()) {
                std::size_t const logged = lines_of(log);
                Control_stream::Written const w = stream.write(write);
                if (w.error) {
                    require((w.error == EINVAL || w.error == ENXIO) && w.count == 0, __LINE__);
                    /* A refusal it logs is also what the conversation reads next. */
                    require(lines_of(log) == logged || stream.pending(), __LINE__);
                    stream.read(SIZE_MAX);
                    ++errors;
                    break;
                }
                require(w.count > 0 && w.count <= write.size(), __LINE__);
                require(w.count == write.size() || write[w.count - 1] == '\n', __LINE__);
                write.remove_prefix(w.count);
            }
        }
        if (int const e = stream.flush()) {
            require(e == EINVAL || e == ENXIO, __LINE__);
            ++errors;
        }
        /* Each refused line is logged once; a retry of its rest fails again without a word. */
        require(lines_of(log) <= errors, __LINE__);
    }
    return 0;
}
