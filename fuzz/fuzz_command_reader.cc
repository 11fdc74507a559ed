/*
 * vfs-host's command reader over arbitrary scripts: each line is split into
 * words and executed by a session over two libusb file systems of the loaded
 * plug-in, with the simulated backend plugging its device at once. Nothing
 * may crash, and every line that is rejected must say why: a Usage_error
 * with a text. Waits are kept short so that the fuzzer keeps its pace: a
 * timeout above a few milliseconds, or none, is cut down.
 *
 * The plug-in and the backend stay loaded for the whole run, as in vfs-host;
 * after each script its handles are closed, the backend is shut down and the
 * heap's armed faults are cleared, so every script starts alike.
 */

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <hosted/log.h>

#include "base/configuration.h"
#include "base/usage_error.h"
#include "commands/command_words.h"
#include "commands/session.h"
#include "host_driver.h"
#include "plugins/host_env.h"
#include "plugins/mounts.h"

namespace {

/* The host around the session: backend, plug-in and mounts, loaded once. */
struct Host {
    Backend_control &backend = sim_backend();
    Configuration config{"<vfs><libusb/><libusb name=\"usb1\"/></vfs>"};
    Host_env env;
    Mounts mounts{config, {PLUGIN_DIR}, env, env.heap()};

    /* What the mounted file systems hold; a script leaves the heap at this. */
    std::size_t const mounted_bytes = env.heap().bytes_outstanding();

    static Host &instance() {
        static Host host;
        return host;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const *data, std::size_t size) {
    if (size > 2048)
        return 0;
    Host &host = Host::instance();
    std::string_view const script(reinterpret_cast<char const *>(data), size);
    {
        Hosted::Log_capture const quiet;
        std::ostringstream out;
        Session session(host.env, host.mounts, host.backend, out);
        std::size_t start = 0;
        while (start <= script.size()) {
            std::size_t end = script.find('\n', start);
            if (end == std::string_view::npos)
                end = script.size();
            std::string_view const line = script.substr(start, end - start);
            start = end + 1;
            try {
                std::vector<std::string> words = split_command_words(line);
                if (words.empty())
                    continue;
                shorten_waits(words);
                session.execute(words, Place::SCRIPT);
            } catch (Usage_error const &e) {
                check(e.what() != nullptr && e.what()[0] != 0);
            }
        }
    }
    host.backend.handle_events();
    host.backend.shutdown();
    host.env.heap().disarm();
    check(host.env.heap().bytes_outstanding() == host.mounted_bytes);
    return 0;
}
