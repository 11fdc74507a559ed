/*
 * The floor of the event path: two threads doing nothing but waking each
 * other. The timing thread posts a ping and waits for the pong; the echo
 * thread waits for the ping and posts the pong. One sample is one round trip.
 */

#include <atomic>
#include <thread>

#include <benchmark/benchmark.h>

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
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        for (;;) {
            ping.wait();
            if (stop.load(std::memory_order_acquire))
                return;
            pong.post();
        }
    });

    Latency_samples samples;
    for (auto _ : state) {
        auto start = Latency_samples::Clock::now();
        ping.post();
        pong.wait();
        samples.add(start, Latency_samples::Clock::now());
    }
    stop.store(true, std::memory_order_release);
    ping.post();
    echo.join();
    samples.publish(state);
}

void BM_eventfd_ping_pong(benchmark::State &state) {
    ping_pong<Eventfd_channel>(state);
}
void BM_futex_ping_pong(benchmark::State &state) {
    ping_pong<Futex_channel>(state);
}

} // namespace

BENCHMARK(BM_eventfd_ping_pong)->Name("event/eventfd_ping_pong")->UseRealTime();
BENCHMARK(BM_futex_ping_pong)->Name("event/futex_ping_pong")->UseRealTime();
