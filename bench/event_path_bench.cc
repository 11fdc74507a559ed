/*
 * The road of one event, from the backend's raise to the host seeing the
 * handle read-ready, with the entrypoint's polling on (the default maximum
 * window) or off (`poll`: 1 or 0):
 *   event/one_way    the backend thread raises; the entrypoint thread
 *                    dispatches, sees the handle read-ready and takes the
 *                    time; one sample per event, from just before the raise
 *                    to then. The backend waits for the next round by
 *                    spinning on a counter the component bumps, so that the
 *                    figure is the wake-up of the component alone. Pinned by
 *                    placement (cpu_placement.h).
 *   event/round_trip the backend blocks for the component's reply instead:
 *                    round trips under maximum windows from 0 to 200 us,
 *                    which is what the default window is chosen from
 *   event/spaced     the one-way figure with a raise every 2 ms, beyond any poll
 *                    window: what polling costs when it cannot help, as
 *                    latency and as CPU time of the process per event
 *   event/idle       an entrypoint with nothing to do, waiting for a second:
 *                    the share of a processor it burns
 *   event/same_thread  raise and dispatch on the entrypoint thread: the cost
 *                    of one event when no thread has to be woken
 *   event/flood      the backend thread raises without pause; how many
 *                    dispatches one handle takes and how raises merge
 */

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <thread>

#include <benchmark/benchmark.h>
#include <hosted/entrypoint.h>
#include <sys/resource.h>
#include <vfs/directory_service.h>
#include <vfs/types.h>

#include "bench_backend.h"
#include "context_switches.h"
#include "cpu_placement.h"
#include "latency_samples.h"
#include "libusb_source.h"
#include "wake_channel.h"
#include <plugins/host_env.h>

namespace {

using Signal_capability = Orbeln::Capability<Orbeln::Signal_context>;
using Clock = Latency_samples::Clock;

constexpr std::chrono::milliseconds forever{-1};

std::chrono::microseconds poll_max_of(long poll) {
    return poll ? Hosted::Entrypoint::DEFAULT_POLL_MAX : std::chrono::microseconds(0);
}

/* CPU time (user and system) of `who` so far. */
std::chrono::nanoseconds cpu_time(int who) {
    rusage usage{};
    getrusage(who, &usage);
    auto const of = [](timeval t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
    };
    return of(usage.ru_utime) + of(usage.ru_stime);
}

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

/*
 * The component on a thread of its own, pinned to `cpu`: the entrypoint
 * thread, which is also the host's. For each wake-up it checks that the
 * handle is read-ready, takes the sample from the raise's time, runs the
 * backend's event handling and posts to `seen`, a channel of wake_channel.h.
 */
template <typename Seen_channel>
class Component {
public:
    Component(int cpu, std::chrono::microseconds poll_max)
        : _thread([this, cpu, poll_max] { _run(cpu, poll_max); }) {
        Signal_capability cap = _capability.get_future().get();
        if (cap.valid())
            _backend.emplace(static_cast<Signal_capability &&>(cap));
    }

    ~Component() { stop(); }

    Component(Component const &) = delete;
    Component &operator=(Component const &) = delete;

    bool ok() const { return _backend.has_value(); }

    /* The backend's raise, from its thread; `raises` times each call. */
    void raise() {
        Clock::time_point const start = Clock::now();
        _raised_at.store(start.time_since_epoch().count(), std::memory_order_relaxed);
        _backend->submit();
        raises.add(start, Clock::now());
    }

    /* Until the component has seen the last raise. */
    void wait_seen() { seen.wait(); }

    /* Ends the component's thread; then the figures below are complete. */
    void stop() {
        if (!_thread.joinable())
            return;
        _stop.store(true, std::memory_order_release);
        if (_backend) {
            _backend->submit();
            /* The raising side lets go of the capability before the entrypoint goes. */
            _backend.reset();
        }
        _released.post();
        _thread.join();
    }

    Seen_channel seen;
    Latency_samples samples;
    Latency_samples raises;
    std::uint64_t not_ready = 0;
    std::size_t wake_writes = 0;

private:
    void _run(int cpu, std::chrono::microseconds poll_max) {
        Cpu_pin const pin(cpu);
        Host_env env;
        env.entrypoint().poll_max(poll_max);
        Open_file file(env);
        if (!file.opened()) {
            _capability.set_value(Signal_capability());
            return;
        }
        _capability.set_value(Bench_backend::last_capability());
        for (;;) {
            std::size_t const woken = env.user().wake_ups();
            env.entrypoint().wait_and_dispatch(forever);
            if (_stop.load(std::memory_order_acquire))
                break;
            if (env.user().wake_ups() == woken || !file.read_ready())
                ++not_ready;
            samples.add(Clock::time_point(Clock::duration(_raised_at.load())), Clock::now());
            Bench_backend::handle_events();
            seen.post();
        }
        wake_writes = env.entrypoint().wake_writes();
        _released.wait();
    }

    std::promise<Signal_capability> _capability;
    std::optional<Hosted::Signal_transmitter> _backend;
    std::atomic<Clock::rep> _raised_at{0};
    std::atomic<bool> _stop{false};
    Eventfd_channel _released;
    std::thread _thread;
};

/*
 * One run of events from the calling thread, the backend's, to a component:
 * both pinned to the processors of `placement`. `component()` is null when
 * that failed, and the benchmark is skipped with the reason. `finish` stops
 * the component and publishes the samples and the per-event counters, the
 * context switches and CPU time of the process counted from construction.
 */
template <typename Seen_channel>
class Placed_run {
public:
    Placed_run(benchmark::State &state, long placement, std::chrono::microseconds poll_max) {
        int backend_cpu = 0;
        int component_cpu = 0;
        if (!placement_cpus(state, placement, backend_cpu, component_cpu))
            return;
        _pin.emplace(backend_cpu);
        _component.emplace(component_cpu, poll_max);
        if (!_component->ok()) {
            _component.reset();
            state.SkipWithError("opening the file failed");
            return;
        }
        _cpu_before = cpu_time(RUSAGE_SELF);
        _switches.emplace();
    }

    Component<Seen_channel> *component() { return _component ? &*_component : nullptr; }

    void finish(benchmark::State &state) {
        double const events = static_cast<double>(state.iterations());
        double const switched = static_cast<double>(_switches->since_start());
        std::chrono::nanoseconds const cpu = cpu_time(RUSAGE_SELF) - _cpu_before;
        Component<Seen_channel> &component = *_component;
        component.stop();
        if (component.not_ready != 0)
            state.SkipWithError("a dispatch left the handle not read-ready");
        component.samples.publish(state);
        state.counters["raise_p50_ns"] = static_cast<double>(component.raises.median());
        state.counters["switches_per_event"] = switched / events;
        state.counters["wake_writes_per_event"] =
            static_cast<double>(component.wake_writes) / events;
        state.counters["cpu_ns_per_event"] = static_cast<double>(cpu.count()) / events;
    }

private:
    /* Declared first: the backend's thread is unpinned only after the component is gone. */
    std::optional<Cpu_pin> _pin;
    std::optional<Component<Seen_channel>> _component;
    std::optional<Context_switches> _switches;
    std::chrono::nanoseconds _cpu_before{0};
};

void BM_event_one_way(benchmark::State &state) {
    Placed_run<Spin_channel> run(state, state.range(0), poll_max_of(state.range(1)));
    Component<Spin_channel> *component = run.component();
    if (!component)
        return;
    for (auto _ : state) {
        component->raise();
        component->wait_seen();
    }
    run.finish(state);
}

/*
 * A round trip with a backend that blocks for the reply (an eventfd), as a
 * device thread that reacts to the component does: the component's wait
 * lasts the backend's wake-up and its raise, which a poll window catches only
 * if it is as long. The argument is the maximum window in microseconds.
 */
void BM_event_round_trip(benchmark::State &state) {
    Placed_run<Eventfd_channel> run(state, 2, std::chrono::microseconds(state.range(0)));
    Component<Eventfd_channel> *component = run.component();
    if (!component)
        return;
    Latency_samples round_trips;
    for (auto _ : state) {
        Clock::time_point const start = Clock::now();
        component->raise();
        component->wait_seen();
        round_trips.add(start, Clock::now());
    }
    run.finish(state);
    /* The round trips, not the one-way samples, are this benchmark's figure. */
    round_trips.publish(state);
}

void BM_event_spaced(benchmark::State &state) {
    Placed_run<Spin_channel> run(state, 2, poll_max_of(state.range(0)));
    Component<Spin_channel> *component = run.component();
    if (!component)
        return;
    constexpr std::chrono::milliseconds spacing{2};
    Clock::time_point next = Clock::now();
    for (auto _ : state) {
        next += spacing;
        std::this_thread::sleep_until(next);
        component->raise();
    }
    /* The last event is seen before the counts are taken. */
    std::this_thread::sleep_for(spacing);
    run.finish(state);
}

void BM_event_idle(benchmark::State &state) {
    Host_env env;
    Open_file file(env);
    if (!file.opened()) {
        state.SkipWithError("opening the file failed");
        return;
    }
    constexpr std::chrono::seconds idle{1};
    std::chrono::nanoseconds cpu{0};
    std::size_t dispatched = 0;
    for (auto _ : state) {
        std::chrono::nanoseconds const before = cpu_time(RUSAGE_THREAD);
        dispatched += env.entrypoint().wait_and_dispatch(idle) ? 1 : 0;
        cpu += cpu_time(RUSAGE_THREAD) - before;
    }
    if (dispatched)
        state.SkipWithError("an idle wait dispatched");
    state.counters["cpu_share"] =
        static_cast<double>(cpu.count()) /
        static_cast<double>(std::chrono::nanoseconds(idle).count() * state.iterations());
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
    int raiser_cpu = 0;
    int component_cpu = 0;
    if (!placement_cpus(state, 2, raiser_cpu, component_cpu))
        return;
    Cpu_pin const pin(component_cpu);
    Host_env env;
    env.entrypoint().poll_max(poll_max_of(state.range(0)));
    Open_file file(env);
    if (!file.opened()) {
        state.SkipWithError("opening the file failed");
        return;
    }
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> raises{0};
    std::thread raiser([&, backend = Hosted::Signal_transmitter(Bench_backend::last_capability())] {
        Cpu_pin const raiser_pin(raiser_cpu);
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

BENCHMARK(BM_event_one_way)
    ->Name("event/one_way")
    ->ArgNames({"placement", "poll"})
    ->ArgsProduct({{2, 1, 0}, {1, 0}})
    ->UseRealTime();
BENCHMARK(BM_event_round_trip)
    ->Name("event/round_trip")
    ->ArgName("poll_us")
    ->Arg(0)
    ->Arg(10)
    ->Arg(25)
    ->Arg(50)
    ->Arg(100)
    ->Arg(200)
    ->UseRealTime();
BENCHMARK(BM_event_spaced)
    ->Name("event/spaced")
    ->ArgName("poll")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(150)
    ->UseRealTime();
BENCHMARK(BM_event_idle)->Name("event/idle")->Iterations(1)->UseRealTime();
BENCHMARK(BM_event_same_thread)->Name("event/same_thread");
BENCHMARK(BM_event_flood)->Name("event/flood")->ArgName("poll")->Arg(1)->Arg(0)->UseRealTime();
