#pragma once

/*
 * What the fuzz targets that drive vfs-host's session share: the simulated
 * backend, loaded once for the whole run as vfs-host loads it, and waits cut
 * short so that the fuzzer keeps its pace.
 */

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <backend_control.h>

#include "plugins/shared_library.h"

inline void check(bool condition) {
    if (!condition)
        std::abort();
}

/* The longest wait a fuzzed command may ask for, in milliseconds. */
inline constexpr std::uint64_t MAX_WAIT_MS = 2;

/*
 * `wait hN [TIMEOUT]` and `usb-drain [TIMEOUT]` with a timeout of at most
 * MAX_WAIT_MS, given where it was left out; a timeout that is no number stays
 * as it is, for the session to refuse. Other commands stay as they are.
 */
inline void shorten_waits(std::vector<std::string> &words) {
    if (words.empty())
        return;
    std::size_t const at = words[0] == "wait" ? 2 : words[0] == "usb-drain" ? 1 : 0;
    if (at == 0 || words.size() < at || words.size() > at + 1)
        return;
    if (words.size() == at) {
        words.push_back(std::to_string(MAX_WAIT_MS));
        return;
    }
    std::string &timeout = words[at];
    bool const hex = timeout.size() > 2 && timeout[0] == '0' && (timeout[1] | 0x20) == 'x';
    bool const decimal =
        !timeout.empty() && timeout.find_first_not_of("0123456789") == std::string::npos;
    if (hex || (decimal && (timeout.size() > 19 || std::stoull(timeout) > MAX_WAIT_MS)))
        timeout = std::to_string(MAX_WAIT_MS);
}

/* The simulated backend with its default settings: the device is plugged at once. */
inline Backend_control &sim_backend() {
    static Shared_library const library(BACKEND_SIM_PATH, true);
    static Backend_control &backend = []() -> Backend_control & {
        using Control_fn = Backend_control &();
        Backend_control &b =
            reinterpret_cast<Control_fn *>(library.symbol("orbeln_usb_backend_control"))();
        b.configure(Backend_settings{});
        return b;
    }();
    return backend;
}
