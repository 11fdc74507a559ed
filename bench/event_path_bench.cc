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
 *   event/one_way_paired  the same with polling on, and after each event one
 *                    hand-off to the component spinning on a counter: the
 *                    spin floor measured turn about with it, published as
 *                    "floor_p50_ns" and so on
 *   event/round_trip the backend blocks for the component's reply instead:
 *                    round trips (and the one-way samples within them) under
 *                    maximum windows from 0 to 1000 us, which is what the
 *                    default window is chosen from; with `slower` 10 the
 *                    backend takes ten times its measured wake-up to react,
 *                    as on a host whose wake-ups cost ten times more
 *   event/spaced     the one-way figure with a raise every 2 ms, beyond any poll
 *                    window: what polling costs when it cannot help, as
 *                    latency and as CPU time of the process per event
 *   event/idle       an entrypoint with nothing to do, waiting for a second:
 *                    the share of a processor it burns
 *   event/same_thread  raise and dispatch on the entrypoint thread: the cost
 *                    of one event when no thread has to be woken
 *   event/flood      the backend thread raises without pause; how many
 *                    dispatches one handle takes and how raises merge, by
 *                    placement
 */

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <thread>
#include <vector>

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
 * handle is read-ready, takes the time, runs the backend's event handling
 * and posts to `seen`, a channel of wake_channel.h.
 *
 * Each thread keeps its times to itself, so that taking them moves no cache
 * line between the two within the measured span: the raise numbers itself
 * in a word of its own line before it takes its time, and the component
 * reads that number after taking its own. A sample is the component's time
 * less the raise's of the same number; a raise merged into the one before
 * it leaves its number without a sample.
 */
template <typename Seen_channel>
class Component {
public:
    /*
     * `paired`: after each event the component also waits, spinning, for a
     * hand-off (`hand_off`), the floor measured in the same moment.
     */
    Component(int cpu, std::chrono::microseconds poll_max, bool paired = false)
        : _paired(paired), _thread([this, cpu, poll_max] { _run(cpu, poll_max); }) {
        _raised_at.reserve(1 << 20);
        _handed_at.reserve(1 << 20);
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
        _number.value.store(_raised_at.size(), std::memory_order_relaxed);
        /* The number's store is out of the processor before the time is taken. */
        std::atomic_thread_fence(std::memory_order_seq_cst);
        Clock::time_point const start = Clock::now();
        _backend->submit();
        Clock::time_point const end = Clock::now();
        _raised_at.push_back(start);
        raises.add(start, end);
    }

    /*
     * The floor of a paired run, from the backend's thread after the
     * component has seen an event: hands the spinning component a counter
     * and waits until it has taken its time. One sample in `floor`.
     */
    void hand_off() {
        Clock::time_point const start = Clock::now();
        _floor_go.post();
        _handed_at.push_back(start);
        seen.wait();
    }

    /* Until the component has seen the last raise. */
    void wait_seen() { seen.wait(); }

    /* Ends the component's thread; then the figures below are complete. */
    void stop() {
        if (!_thread.joinable())
            return;
        _stop.store(true, std::memory_order_release);
        if (_paired)
            _floor_go.post();
        if (_backend) {
            _backend->submit();
            /* The raising side lets go of the capability before the entrypoint goes. */
            _backend.reset();
        }
        _released.post();
        _thread.join();
        std::size_t const paired = std::min(_raised_at.size(), _seen_at.size());
        for (std::size_t i = 0; i < paired; ++i)
            if (_seen_at[i] != Clock::time_point())
                samples.add(_raised_at[i], _seen_at[i]);
        std::size_t const handed = std::min(_handed_at.size(), _caught_at.size());
        for (std::size_t i = 0; i < handed; ++i)
            floor.add(_handed_at[i], _caught_at[i]);
    }

    /*
     * Each thread's data in lines of its own, so that neither thread's
     * writes within a measured span pull a line the other one wrote.
     */
    Seen_channel seen;
    /* The component's. */
    alignas(64) Latency_samples samples;
    Latency_samples floor;
    std::uint64_t not_ready = 0;
    std::size_t wake_writes = 0;
    /* The backend thread's. */
    alignas(64) Latency_samples raises;

private:
    void _run(int cpu, std::chrono::microseconds poll_max) {
        Cpu_pin const pin(cpu);
        _seen_at.reserve(1 << 20);
        _caught_at.reserve(1 << 20);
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
            Clock::time_point const seen_at = Clock::now();
            std::size_t const number = _number.value.load(std::memory_order_relaxed);
            if (_seen_at.size() <= number)
                _seen_at.resize(number + 1);
            _seen_at[number] = seen_at;
            Bench_backend::handle_events();
            seen.post();
            if (_paired) {
                _floor_go.wait();
                Clock::time_point const caught_at = Clock::now();
                if (_stop.load(std::memory_order_acquire))
                    break;
                _caught_at.push_back(caught_at);
                seen.post();
            }
        }
        wake_writes = env.entrypoint().wake_writes();
        _released.wait();
    }

    std::promise<Signal_capability> _capability;
    bool const _paired;
    /* The backend thread's: its capability, the raise's times and the hand-offs'. */
    alignas(64) std::optional<Hosted::Signal_transmitter> _backend;
    std::vector<Clock::time_point> _raised_at;
    std::vector<Clock::time_point> _handed_at;
    /* The component's times. */
    alignas(64) std::vector<Clock::time_point> _seen_at;
    std::vector<Clock::time_point> _caught_at;
    Spin_channel _floor_go;
    struct alignas(64) Number {
        std::atomic<std::size_t> value{0};
    } _number;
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
    Placed_run(benchmark::State &state, long placement, std::chrono::microseconds poll_max,
               bool paired = false) {
        int backend_cpu = 0;
        int component_cpu = 0;
        if (!placement_cpus(state, placement, backend_cpu, component_cpu))
            return;
        _pin.emplace(backend_cpu);
        _component.emplace(component_cpu, poll_max, paired);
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
        component.floor.publish(state, "floor_");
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

/*
 * Events one at a time, each raised once the component has seen the one
 * before; with `paired`, a hand-off to the spinning component after each.
 */
void one_way_events(benchmark::State &state, std::chrono::microseconds poll_max, bool paired) {
    Placed_run<Spin_channel> run(state, state.range(0), poll_max, paired);
    Component<Spin_channel> *component = run.component();
    if (!component)
        return;
    for (auto _ : state) {
        component->raise();
        component->wait_seen();
        if (paired)
            component->hand_off();
    }
    run.finish(state);
}

void BM_event_one_way(benchmark::State &state) {
    one_way_events(state, poll_max_of(state.range(1)), false);
}

/*
 * The one-way figure with polling on and its floor taken turn about on the
 * same pair of processors: after each event, one hand-off to the component
 * spinning on a counter. So both see the same moment of the host, whose
 * cross-processor costs drift between runs; their ratio is what the
 * report judges.
 */
void BM_event_one_way_paired(benchmark::State &state) {
    one_way_events(state, Hosted::Entrypoint::DEFAULT_POLL_MAX, true);
}

/*
 * A round trip with a backend that blocks for the reply (an eventfd), as a
 * device thread that reacts to the component does: the component's wait
 * lasts the backend's wake-up and its raise, which a poll window catches only
 * if it is as long. The argument is the maximum window in microseconds.
 */
/*
 * The median one-way time of an eventfd ping-pong between the calling
 * thread and one on `other_cpu`: what a wake-up across the pair costs now.
 */
std::chrono::nanoseconds eventfd_one_way(int other_cpu) {
    Eventfd_channel ping;
    Eventfd_channel pong;
    std::thread echo([&] {
        Cpu_pin const pin(other_cpu);
        for (int i = 0; i < 1000; ++i) {
            ping.wait();
            pong.post();
        }
    });
    Latency_samples samples;
    for (int i = 0; i < 1000; ++i) {
        Clock::time_point const start = Clock::now();
        ping.post();
        pong.wait();
        samples.add(start, Clock::now());
    }
    echo.join();
    return std::chrono::nanoseconds(samples.median() / 2);
}

void BM_event_round_trip(benchmark::State &state) {
    long const placement = state.range(0);
    long const slower = state.range(2);
    std::chrono::nanoseconds reaction{0};
    if (slower > 1) {
        int backend_cpu = 0;
        int component_cpu = 0;
        if (!placement_cpus(state, placement, backend_cpu, component_cpu))
            return;
        Cpu_pin const pin(backend_cpu);
        reaction = (slower - 1) * eventfd_one_way(component_cpu);
    }
    Placed_run<Eventfd_channel> run(state, placement, std::chrono::microseconds(state.range(1)));
    Component<Eventfd_channel> *component = run.component();
    if (!component)
        return;
    Latency_samples round_trips;
    for (auto _ : state) {
        Clock::time_point const start = Clock::now();
        component->raise();
        component->wait_seen();
        Clock::time_point const woken = Clock::now();
        round_trips.add(start, woken);
        /* A backend that reacts as late as it would on a host `slower` times slower to wake. */
        while (Clock::now() - woken < reaction)
            Hosted::spin_pause();
    }
    run.finish(state);
    round_trips.publish(state, "round_trip_");
    state.counters["reaction_ns"] = static_cast<double>(reaction.count());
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
    if (!placement_cpus(state, state.range(0), raiser_cpu, component_cpu))
        return;
    Cpu_pin const pin(component_cpu);
    Host_env env;
    env.entrypoint().poll_max(poll_max_of(state.range(1)));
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
BENCHMARK(BM_event_one_way_paired)
    ->Name("event/one_way_paired")
    ->ArgName("placement")
    ->Arg(2)
    ->Arg(1)
    ->UseRealTime();
/* The windows swept; the default among them on both pairs of processors. */
void round_trips(benchmark::internal::Benchmark *bench) {
    bench->ArgNames({"placement", "poll_us", "slower"});
    long const def = Hosted::Entrypoint::DEFAULT_POLL_MAX.count();
    for (long us : {0L, 10L, 25L, 50L, 100L, 200L, 500L, 1000L}) {
        bench->Args({2, us, 1});
        bench->Args({2, us, 10});
    }
    bench->Args({1, def, 1});
    bench->Args({1, def, 10});
}

BENCHMARK(BM_event_round_trip)->Name("event/round_trip")->Apply(round_trips)->UseRealTime();
BENCHMARK(BM_event_spaced)
    ->Name("event/spaced")
    ->ArgName("poll")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(600)
    ->UseRealTime();
BENCHMARK(BM_event_idle)->Name("event/idle")->Iterations(1)->UseRealTime();
BENCHMARK(BM_event_same_thread)->Name("event/same_thread");
BENCHMARK(BM_event_flood)
    ->Name("event/flood")
    ->ArgNames({"placement", "poll"})
    ->ArgsProduct({{2, 1, 0}, {1, 0}})
    ->UseRealTime();
