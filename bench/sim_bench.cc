/*
 * What the simulated backend holds over a long-running mount:
 *   sim/open_close_cycles/<N>  N cycles of open and close of the libusb file
 *                              over the sim backend; time per cycle, the
 *                              live operator-new bytes the N cycles leave
 *                              behind (the runtime's capability records the
 *                              backend keeps) and the capabilities it keeps.
 * The backend keeps only the capability it raises, so what stays must not
 * grow with N.
 */

#include <chrono>

#include <benchmark/benchmark.h>
#include <sim_backend.h>

#include "libusb_source.h"
#include "live_new_bytes.h"
#include "quiet_stderr.h"
#include <plugins/host_env.h>

namespace {

void BM_open_close_cycles(benchmark::State &state) {
    auto const cycles = state.range(0);
    Quiet_stderr const quiet;
    Backend_control &backend = orbeln_usb_backend_control();
    backend.shutdown();
    backend.configure(Backend_settings{});
    double grown = 0;
    double ns = 0;
    bool failed = false;
    {
        Host_env env;
        Libusb_source source(env);
        Vfs::File_system &fs = source.fs();
        for (auto _ : state) {
            std::size_t const before = live_new_bytes();
            auto const start = std::chrono::steady_clock::now();
            for (std::int64_t i = 0; i < cycles; ++i) {
                Vfs::Vfs_handle *handle = nullptr;
                failed |= fs.open("/libusb", 0, &handle, env.alloc()) != Vfs::OPEN_OK;
                fs.close(handle);
            }
            ns += static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
            grown = static_cast<double>(live_new_bytes()) - static_cast<double>(before);
        }
        state.counters["kept_capabilities"] = static_cast<double>(Sim::kept_capabilities());
    }
    backend.shutdown();
    if (failed) {
        state.SkipWithError("an open failed");
        return;
    }
    state.counters["ns_per_cycle"] =
        ns / (static_cast<double>(state.iterations()) * static_cast<double>(cycles));
    state.counters["live_bytes_left"] = grown;
}

BENCHMARK(BM_open_close_cycles)
    ->Name("sim/open_close_cycles")
    ->Arg(1000)
    ->Arg(400000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace
