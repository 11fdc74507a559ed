/*
 * The floor of the event path: two threads doing nothing but waking each
 * other. The timing thread posts a ping and waits for the pong; the echo
 * thread waits for the ping and posts the pong. One sample is one round trip.
 * Both threads are pinned, to two processors or to one (the argument).
 */

#include <atomic>
#include <thread>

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
    if (!round_trip_cpus(state.range(0), timing_cpu, echo_cpu)) {
        state.SkipWithError("not enough processors for this placement");
        return;
    }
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

} // namespace

/* The argument is the number of processors the two threads use: 2 or 1. */
BENCHMARK(BM_eventfd_ping_pong)
    ->Name("event/eventfd_ping_pong")
    ->ArgName("cpus")
    ->Arg(2)
    ->Arg(1)
    ->UseRealTime();
BENCHMARK(BM_futex_ping_pong)
    ->Name("event/futex_ping_pong")
    ->ArgName("cpus")
    ->Arg(2)
    ->Arg(1)
    ->UseRealTime();
