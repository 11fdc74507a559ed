#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

/*
 * Round-trip times of one benchmark run, one sample per event, published as
 * percentile counters ("p50_ns", "p99_ns", ...) so that the report can read
 * the distribution from the benchmark's JSON output.
 */
class Latency_samples {
public:
    using Clock = std::chrono::steady_clock;

    Latency_samples() { _ns.reserve(1 << 20); }

    void add(Clock::time_point start, Clock::time_point end) {
        _ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
    }

    /*
     * Sorts the samples and sets the counters, their names after `prefix`;
     * does nothing without samples.
     */
    void publish(benchmark::State &state, std::string const &prefix = "") {
        if (_ns.empty())
            return;
        std::sort(_ns.begin(), _ns.end());
        struct Point {
            char const *name;
            double fraction;
        };
        static Point const points[] = {
            {"p01_ns", 0.01}, {"p10_ns", 0.10}, {"p25_ns", 0.25}, {"p50_ns", 0.50},
            {"p75_ns", 0.75}, {"p90_ns", 0.90}, {"p99_ns", 0.99}, {"p999_ns", 0.999},
        };
        for (Point const &point : points)
            state.counters[prefix + point.name] = static_cast<double>(_at(point.fraction));
        state.counters[prefix + "samples"] = static_cast<double>(_ns.size());
    }

    /* The median sample; zero without samples. Sorts them. */
    std::int64_t median() {
        if (_ns.empty())
            return 0;
        std::sort(_ns.begin(), _ns.end());
        return _at(0.5);
    }

private:
    std::int64_t _at(double fraction) const {
        auto index = static_cast<std::size_t>(fraction * static_cast<double>(_ns.size() - 1));
        return _ns[index];
    }

    std::vector<std::int64_t> _ns;
};
