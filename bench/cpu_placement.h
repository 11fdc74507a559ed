#pragma once

#include <vector>

#include <benchmark/benchmark.h>
#include <sched.h>

/*
 * Where the two threads of a round trip run. On a virtual machine a wake-up
 * that crosses to an idle processor costs far more than one on the same
 * processor, and an unpinned pair wanders between the two cases; pinning
 * makes each case a measurement of its own. `Cpu_pin` pins the calling
 * thread for its lifetime and restores the thread's previous set after.
 */
class Cpu_pin {
public:
    /* The processors this process may run on, in ascending order. */
    static std::vector<int> allowed() {
        cpu_set_t set;
        std::vector<int> cpus;
        if (sched_getaffinity(0, sizeof(set), &set) == 0)
            for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
                if (CPU_ISSET(cpu, &set))
                    cpus.push_back(cpu);
        return cpus;
    }

    explicit Cpu_pin(int cpu) {
        _saved_valid = sched_getaffinity(0, sizeof(_saved), &_saved) == 0;
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        _pinned = sched_setaffinity(0, sizeof(set), &set) == 0;
    }

    ~Cpu_pin() {
        if (_saved_valid)
            sched_setaffinity(0, sizeof(_saved), &_saved);
    }

    Cpu_pin(Cpu_pin const &) = delete;
    Cpu_pin &operator=(Cpu_pin const &) = delete;

    bool pinned() const { return _pinned; }

private:
    cpu_set_t _saved;
    bool _saved_valid = false;
    bool _pinned = false;
};

/*
 * The two processors of a round trip for placement 0 (the same processor
 * twice), 1 (the first two this process may use) or 2 (the first and the one
 * half way along the list, further apart on most machines). Sets the counters
 * `cpu_a` and `cpu_b`; where the process may not use enough processors,
 * skips the benchmark with the reason and returns false.
 */
inline bool placement_cpus(benchmark::State &state, long placement, int &first, int &second) {
    std::vector<int> const allowed = Cpu_pin::allowed();
    if (allowed.empty() || (placement > 0 && allowed.size() < 2) || placement < 0 ||
        placement > 2) {
        state.SkipWithError("not enough processors for this placement");
        return false;
    }
    first = allowed[0];
    second = placement == 0 ? allowed[0] : allowed[placement == 1 ? 1 : allowed.size() / 2];
    state.counters["cpu_a"] = first;
    state.counters["cpu_b"] = second;
    return true;
}

/* The placements every round trip is measured in: distant, neighbouring, the same processor. */
inline void placements(benchmark::internal::Benchmark *bench) {
    bench->ArgName("placement")->Arg(2)->Arg(1)->Arg(0);
}
