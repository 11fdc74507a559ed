/*
 * A mount's control file over arbitrary streams of writes. The input is a
 * sequence of writes, each a length byte (0 stands for 1024) and that many
 * bytes (fewer at the end of the input); the stream is flushed at the end,
 * as a close does. The writer retries a short write with its rest, as
 * write loops do. Nothing may crash, and each write's outcome must be what
 * the control file promises:
 * - an error is EINVAL or ENXIO, takes no byte, and is logged as one line;
 * - a success takes the whole write, or stops just after a line end, where
 *   the refused line starts that the retry then meets first.
 */

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include <backend_control.h>
#include <hosted/env.h>
#include <hosted/heap.h>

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

void require(bool holds) {
    if (!holds)
        std::abort();
}

std::size_t lines_of(std::ostringstream const &log) {
    std::size_t n = 0;
    for (char const c : log.str())
        n += c == '\n';
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const *data, std::size_t size) {
    Toggling_backend backend;
    Hosted::Heap heap;
    Hosted::Env env;
    std::ostringstream log;
    std::size_t errors = 0;
    {
        Control_stream stream(backend, heap, env.entrypoint(), log);
        std::string_view input(reinterpret_cast<char const *>(data), size);
        while (!input.empty()) {
            std::size_t const byte = static_cast<unsigned char>(input[0]);
            std::size_t const length = byte ? byte : 1024;
            std::string_view write = input.substr(1, length);
            input.remove_prefix(1 + write.size());
            while (!write.empty()) {
                Control_stream::Written const w = stream.write(write);
                if (w.error) {
                    require((w.error == EINVAL || w.error == ENXIO) && w.count == 0);
                    ++errors;
                    break;
                }
                require(w.count > 0 && w.count <= write.size());
                require(w.count == write.size() || write[w.count - 1] == '\n');
                write.remove_prefix(w.count);
            }
        }
        if (int const e = stream.flush()) {
            require(e == EINVAL || e == ENXIO);
            ++errors;
        }
        require(lines_of(log) == errors);
    }
    /* A fail-alloc line stays armed; the next input starts with a heap of its own anyway. */
    heap.disarm();
    return 0;
}
