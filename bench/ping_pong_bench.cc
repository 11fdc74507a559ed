/*
 * The floors of the event path, measured in the same run:
 *   event/..._ping_pong  two threads doing nothing but waking each other (an
 *                      eventfd, a futex) or handing over to a spinning one
 *                      (a counter; on one processor a `sched_yield`
 *                      hand-off). The timing thread posts a ping and waits
 *                      for the pong; the echo thread waits for the ping and
 *                      posts the pong. One sample is one round trip. Both
 *                      threads are pinned by placement (cpu_placement.h).
 *   event/null_system_call  the cheapest system call, `getppid`.
 */

#include <atomic>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "context_switches.h"
#include "cpu_placement.h"
#include "latency_samples.h"
#include "wake_channel.h"

namespace {

template <typename Channel>
void ping_pong(benchmark::State &state) {
    Channel ping;
    Channel pong;
    if (!ping.valid() || !pong.valid()) {
        state.SkipWithError("cannot create the wake-up channels");
        return;
    }
    int timing_cpu = 0;
    int echo_cpu = 0;
    if (!placement_cpus(state, state.range(0), timing_cpu, echo_cpu))
        return;
    Cpu_pin const pin(timing_cpu);
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        Cpu_pin const echo_pin(echo_cpu);
        for (;;) {
            ping.wait();
            if (stop.load(std::memory_order_acquire))
                return;
            pong.post();
        }
    });

    Latency_samples samples;
    Context_switches const switches;
    for (auto _ : state) {
        auto start = Latency_samples::Clock::now();
        ping.post();
        pong.wait();
        samples.add(start, Latency_samples::Clock::now());
    }
    double const switched = static_cast<double>(switches.since_start());
    stop.store(true, std::memory_order_release);
    ping.post();
    echo.join();
    samples.publish(state);
    state.counters["switches_per_round_trip"] = switched / static_cast<double>(state.iterations());
}

void BM_eventfd_ping_pong(benchmark::State &state) {
    ping_pong<Eventfd_channel>(state);
}
void BM_futex_ping_pong(benchmark::State &state) {
    ping_pong<Futex_channel>(state);
}
void BM_spin_ping_pong(benchmark::State &state) {
    ping_pong<Spin_channel>(state);
}

void BM_null_system_call(benchmark::State &state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(syscall(SYS_getppid));
}

} // namespace

BENCHMARK(BM_eventfd_ping_pong)->Name("event/eventfd_ping_pong")->Apply(placements)->UseRealTime();
BENCHMARK(BM_futex_ping_pong)->Name("event/futex_ping_pong")->Apply(placements)->UseRealTime();
BENCHMARK(BM_spin_ping_pong)->Name("event/spin_ping_pong")->Apply(placements)->UseRealTime();
BENCHMARK(BM_null_system_call)->Name("event/null_system_call");
