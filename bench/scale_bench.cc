/*
 * How the file's handles scale with their number:
 *   scale/open_close/<N>  open N handles (all open at once), then close them;
 *                         time per open and per close, and the memory each
 *                         open handle holds: the handle (the heap's bytes
 *                         outstanding), the runtime's records for its signal
 *                         context (live operator-new bytes) and the growth of
 *                         the process heap with its allocator overhead
 *   scale/dispatch/<N>    one raise and its dispatch to one of N open handles
 */

#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>
#include <hosted/entrypoint.h>
#include <malloc.h>

#include "bench_backend.h"
#include "libusb_source.h"
#include "live_new_bytes.h"
#include "quiet_stderr.h"
#include <plugins/host_env.h>

namespace {

using Clock = std::chrono::steady_clock;

// The cast to whole nanoseconds comes first, so the result is right whatever tick the clock uses.
double ns_between(Clock::time_point from, Clock::time_point to) {
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
}

/* Bytes the process heap hands out now, whoever asked for them. */
std::size_t malloc_in_use() {
    // Covers the whole process, so only the difference of two readings around a step says what
    // that step took.
    return mallinfo2().uordblks;
}

// Each iteration opens all n handles and then closes all n, so the timings are summed over the
// iterations, while the byte figures are overwritten and describe the last iteration only.
void BM_open_close(benchmark::State &state) {
    auto const n = static_cast<std::size_t>(state.range(0));
    Quiet_stderr const quiet;
    Host_env env;
    Libusb_source source(env);
    Vfs::File_system &fs = source.fs();
    // Allocated before the first memory reading, so the array of pointers is not counted as part
    // of the handles.
    std::vector<Vfs::Vfs_handle *> handles(n, nullptr);

    double open_ns = 0;
    double close_ns = 0;
    double heap_bytes = 0;
    double malloc_bytes = 0;
    double record_bytes = 0;
    bool failed = false;
    for (auto _ : state) {
        std::size_t const heap_before = env.heap().bytes_outstanding();
        std::size_t const malloc_before = malloc_in_use();
        std::size_t const new_before = live_new_bytes();
        auto const start = Clock::now();
        // A failed open does not end the loop; the failure is remembered and reported once the
        // timing is over.
        for (Vfs::Vfs_handle *&handle : handles)
            failed |= fs.open("/libusb", 0, &handle, env.alloc()) != Vfs::OPEN_OK;
        auto const opened = Clock::now();
        // Read while all handles are still open; after the closes the growth would no longer show
        // what they hold.
        heap_bytes = static_cast<double>(env.heap().bytes_outstanding() - heap_before);
        malloc_bytes = static_cast<double>(malloc_in_use() - malloc_before);
        record_bytes = static_cast<double>(live_new_bytes() - new_before);
        for (Vfs::Vfs_handle *handle : handles)
            fs.close(handle);
        auto const closed = Clock::now();
        open_ns += ns_between(start, opened);
        close_ns += ns_between(opened, closed);
    }
    // Comes before the check for failure, so that it runs on both ways out, with `env` and
    // `source` still alive.
    Bench_backend::forget();
    if (failed) {
        state.SkipWithError("an open failed");
        return;
    }
    // Times are divided by all handles of all iterations, bytes by n alone: with n = 100 and 3
    // iterations, the times are divided by 300 and the bytes by 100.
    double const handles_done = static_cast<double>(state.iterations()) * static_cast<double>(n);
    state.counters["open_ns"] = open_ns / handles_done;
    state.counters["close_ns"] = close_ns / handles_done;
    state.counters["heap_bytes_per_handle"] = heap_bytes / static_cast<double>(n);
    state.counters["record_bytes_per_handle"] = record_bytes / static_cast<double>(n);
    state.counters["malloc_bytes_per_handle"] = malloc_bytes / static_cast<double>(n);
    state.SetItemsProcessed(static_cast<std::int64_t>(handles_done));
}

// Raises one signal per iteration for the handle in the middle of n open ones, so that any cost
// that grows with the number of handles shows in the time. Each raise is checked twice: the handle
// must be ready after the dispatch, and the wake-ups must add up at the end.
void BM_dispatch(benchmark::State &state) {
    auto const n = static_cast<std::size_t>(state.range(0));
    Host_env env;
    Libusb_source source(env);
    Vfs::File_system &fs = source.fs();
    std::vector<Vfs::Vfs_handle *> handles(n, nullptr);
    Orbeln::Capability<Orbeln::Signal_context> middle;
    {
        Quiet_stderr const quiet;
        for (std::size_t i = 0; i < n; ++i) {
            fs.open("/libusb", 0, &handles[i], env.alloc());
            // Taken right after the middle handle's open, before the next open follows: n = 1
            // picks index 0 and n = 100 picks index 50.
            if (i == n / 2)
                middle = Bench_backend::last_capability();
        }
    }
    Vfs::Vfs_handle &target = *handles[n / 2];
    std::size_t misses = 0;
    {
        // The inner block ends the transmitter's life before the handles are closed.
        Hosted::Signal_transmitter const backend(middle);
        std::size_t const woken = env.user().wake_ups();
        for (auto _ : state) {
            backend.submit();
            env.entrypoint().dispatch_pending();
            // Asked between the dispatch and handle_events, while the raise should still show on
            // the handle.
            misses += fs.read_ready(target) ? 0 : 1;
            Bench_backend::handle_events();
        }
        // Exactly one wake-up per raise is expected: 1000 iterations need a difference of 1000.
        // Too few or too many counts as one more miss, however large the gap.
        if (env.user().wake_ups() - woken != static_cast<std::size_t>(state.iterations()))
            misses++;
    }
    for (Vfs::Vfs_handle *handle : handles)
        fs.close(handle);
    Bench_backend::forget();
    if (misses)
        state.SkipWithError("a raise did not reach the handle");
    state.SetItemsProcessed(state.iterations());
}

} // namespace

// The unit applies to the reported iteration time, which covers all n handles; the open_ns and
// close_ns counters stay in nanoseconds per handle.
BENCHMARK(BM_open_close)
    ->Name("scale/open_close")
    ->Arg(1)
    ->Arg(100)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_dispatch)->Name("scale/dispatch")->Arg(1)->Arg(100)->Arg(10'000)->Arg(100'000);
