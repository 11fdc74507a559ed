#pragma once

#include <functional>
#include <thread>
#include <vector>

#include <signal/signal_dispatcher_base.h>

/*
 * A dispatcher that records each delivery: its count and the thread it ran
 * on. An optional action runs inside the dispatch, for raises and waits
 * made from there.
 */
class Recording_dispatcher : public Orbeln::Signal_dispatcher_base {
public:
    std::vector<unsigned> counts;
    std::vector<std::thread::id> threads;
    std::function<void()> action;

    void dispatch(unsigned count) override {
        counts.push_back(count);
        threads.push_back(std::this_thread::get_id());
        if (action)
            action();
    }

    unsigned total() const {
        unsigned sum = 0;
        for (unsigned c : counts)
            sum += c;
        return sum;
    }
};
