/*
 * The road of one event, from the backend's raise to the host seeing the
 * handle read-ready:
 *   event/round_trip   raise on the backend thread, dispatch on the
 *                      entrypoint thread, reply on an eventfd; per-event
 *                      latency percentiles, comparable with the ping-pongs,
 *                      pinned to two processors or to one
 *   event/same_thread  raise and dispatch on the entrypoint thread: the cost
 *                      of one event when no thread has to be woken
 *   event/flood        the backend thread raises without pause; how many
 *                      dispatches one handle takes and how raises merge
 */

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>

#include <benchmark/benchmark.h>
#include <hosted/entrypoint.h>
#include <vfs/directory_service.h>
#include <vfs/types.h>

#include "bench_backend.h"
#include "context_switches.h"
#include "cpu_placement.h"
#include "latency_samples.h"
#include "libusb_source.h"
#include "wake_channel.h"
#include <host_env.h>

namespace {

using Signal_capability = Orbeln::Capability<Orbeln::Signal_context>;

constexpr std::chrono::milliseconds forever{-1};

/* The file of a freshly made libusb file system, opened; closed at the end. */
class Open_file {
public:
    Open_file(Host_env &env) : _source(env) { _fs.open("/libusb", 0, &_handle, env.alloc()); }

    ~Open_file() {
        if (_handle)
            _fs.close(_handle);
        Bench_backend::forget();
    }

    Open_file(Open_file const &) = delete;
    Open_file &operator=(Open_file const &) = delete;

    bool opened() const { return _handle != nullptr; }

    /* The host's question after a wake-up. */
    bool read_ready() const { return _fs.read_ready(*_handle); }

private:
    Libusb_source _source;
    Vfs::File_system &_fs{_source.fs()};
    Vfs::Vfs_handle *_handle = nullptr;
};

void BM_event_round_trip(benchmark::State &state) {
    int backend_cpu = 0;
    int component_cpu = 0;
    if (!round_trip_cpus(state.range(0), backend_cpu, component_cpu)) {
        state.SkipWithError("not enough processors for this placement");
        return;
    }
    Cpu_pin const pin(backend_cpu);
    Eventfd_channel reply;
    Eventfd_channel released;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> not_ready{0};
    std::promise<Signal_capability> capability;

    /* The component: the entrypoint thread, which is also the host's. */
    std::thread component([&] {
        Cpu_pin const component_pin(component_cpu);
        Host_env env;
        Open_file file(env);
        if (!file.opened()) {
            capability.set_value(Signal_capability());
            return;
        }
        capability.set_value(Bench_backend::last_capability());
        for (;;) {
            std::size_t const woken = env.user().wake_ups();
            env.entrypoint().wait_and_dispatch(forever);
            if (stop.load(std::memory_order_acquire))
                break;
            if (env.user().wake_ups() == woken || !file.read_ready())
                not_ready.fetch_add(1, std::memory_order_relaxed);
            Bench_backend::handle_events();
            reply.post();
        }
        /* The raising side lets go of the capability before the entrypoint goes. */
        released.wait();
    });

    Signal_capability cap = capability.get_future().get();
    if (!cap.valid()) {
        component.join();
        state.SkipWithError("opening the file failed");
        return;
    }
    Latency_samples samples;
    double switched = 0;
    {
        Hosted::Signal_transmitter const backend(static_cast<Signal_capability &&>(cap));
        Context_switches const switches;
        for (auto _ : state) {
            auto const start = Latency_samples::Clock::now();
            backend.submit();
            reply.wait();
            samples.add(start, Latency_samples::Clock::now());
        }
        switched = static_cast<double>(switches.since_start());
        stop.store(true, std::memory_order_release);
        backend.submit();
    }
    released.post();
    component.join();
    if (not_ready.load() != 0)
        state.SkipWithError("a dispatch left the handle not read-ready");
    samples.publish(state);
    state.counters["switches_per_round_trip"] = switched / static_cast<double>(state.iterations());
}

void BM_event_same_thread(benchmark::State &state) {
    Host_env env;
    Open_file file(env);
    if (!file.opened()) {
        state.SkipWithError("opening the file failed");
        return;
    }
    Hosted::Signal_transmitter const backend(Bench_backend::last_capability());
    std::size_t misses = 0;
    for (auto _ : state) {
        backend.submit();
        env.entrypoint().dispatch_pending();
        misses += file.read_ready() ? 0 : 1;
        Bench_backend::handle_events();
    }
    if (misses)
        state.SkipWithError("a dispatch left the handle not read-ready");
    state.SetItemsProcessed(state.iterations());
}

void BM_event_flood(benchmark::State &state) {
    Host_env env;
    Open_file file(env);
    if (!file.opened()) {
        state.SkipWithError("opening the file failed");
        return;
    }
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> raises{0};
    std::thread raiser([&, backend = Hosted::Signal_transmitter(Bench_backend::last_capability())] {
        while (!stop.load(std::memory_order_relaxed)) {
            backend.submit();
            raises.fetch_add(1, std::memory_order_relaxed);
        }
    });
    /* The loop starts once the backend is raising. */
    while (raises.load(std::memory_order_relaxed) == 0)
        std::this_thread::yield();

    std::uint64_t const raises_before = raises.load(std::memory_order_relaxed);
    std::size_t const dispatches_before = env.entrypoint().dispatches();
    for (auto _ : state) {
        env.entrypoint().wait_and_dispatch(forever);
        if (file.read_ready())
            Bench_backend::handle_events();
    }
    double const raised =
        static_cast<double>(raises.load(std::memory_order_relaxed) - raises_before);
    double const dispatched =
        static_cast<double>(env.entrypoint().dispatches() - dispatches_before);
    stop.store(true, std::memory_order_relaxed);
    raiser.join();
    env.entrypoint().dispatch_pending();

    state.counters["raises"] = benchmark::Counter(raised, benchmark::Counter::kIsRate);
    state.counters["dispatches"] = benchmark::Counter(dispatched, benchmark::Counter::kIsRate);
    state.counters["raises_per_dispatch"] = dispatched > 0 ? raised / dispatched : 0;
}

} // namespace

/* Pinned like the ping-pongs: the argument is the number of processors, 2 or 1. */
BENCHMARK(BM_event_round_trip)
    ->Name("event/round_trip")
    ->ArgName("cpus")
    ->Arg(2)
    ->Arg(1)
    ->UseRealTime();
BENCHMARK(BM_event_same_thread)->Name("event/same_thread");
BENCHMARK(BM_event_flood)->Name("event/flood")->UseRealTime();
