#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <utility>
#include <vector>

/*
 * The turns of the mount's opens. A plug-in's open may wait (for its
 * device) and serve the entrypoint meanwhile, so a request that arrives then
 * runs nested inside it, and an open among them nests once more. So at most
 * one open runs per file system, and at most MAX_RUNNING run at once, which
 * bounds the nesting whatever the number of file systems. An open that
 * cannot run at once waits its turn; a turn goes to the waiting open that
 * arrived first among those whose file system runs none.
 *
 * `Open` is what the caller keeps of a request; the queue holds it by value
 * while it waits. Starting and taking a turn are O(log n) in the waiting opens.
 */
template <typename Open>
class Open_queue {
public:
    static constexpr std::size_t MAX_RUNNING = 16;

    explicit Open_queue(std::size_t file_systems) : _lines(file_systems) {}

    /* Starts an open of file system `fs` if one may run now; else it must `wait`. */
    bool try_start(std::size_t fs) {
        Line &line = _lines[fs];
        if (line.running || !line.waiting.empty() || _running >= MAX_RUNNING)
            return false;
        _start(line);
        return true;
    }

    /* Keeps an open of file system `fs` that may not run now until its turn. */
    void wait(std::size_t fs, Open open) {
        Line &line = _lines[fs];
        line.waiting.push_back({_next_seq++, static_cast<Open &&>(open)});
        if (line.waiting.size() == 1 && !line.running)
            _ready.insert({line.waiting.front().seq, fs});
    }

    /* The open of `fs` that ran has returned. */
    void finished(std::size_t fs) {
        Line &line = _lines[fs];
        line.running = false;
        --_running;
        if (!line.waiting.empty())
            _ready.insert({line.waiting.front().seq, fs});
    }

    /* The open whose turn it is now, started, and its file system; none when none may run. */
    std::optional<std::pair<std::size_t, Open>> next() {
        if (_ready.empty() || _running >= MAX_RUNNING)
            return std::nullopt;
        std::size_t const fs = _ready.begin()->second;
        _ready.erase(_ready.begin());
        Line &line = _lines[fs];
        std::pair<std::size_t, Open> turn{fs, static_cast<Open &&>(line.waiting.front().open)};
        line.waiting.pop_front();
        _start(line);
        return turn;
    }

    /* Calls `f` with each waiting open, until it returns true. */
    template <typename F>
    void find(F const &f) {
        for (Line &line : _lines)
            for (Waiting &w : line.waiting)
                if (f(w.open))
                    return;
    }

    /* Removes the waiting opens `f` returns true for; `f` answers them. */
    template <typename F>
    void remove_if(F const &f) {
        for (std::size_t fs = 0; fs < _lines.size(); ++fs) {
            Line &line = _lines[fs];
            if (line.waiting.empty())
                continue;
            std::uint64_t const head = line.waiting.front().seq;
            std::erase_if(line.waiting, [&](Waiting &w) { return f(w.open); });
            if (line.running || (!line.waiting.empty() && line.waiting.front().seq == head))
                continue;
            _ready.erase({head, fs});
            if (!line.waiting.empty())
                _ready.insert({line.waiting.front().seq, fs});
        }
    }

    /* Opens running now. */
    std::size_t running() const { return _running; }

private:
    struct Waiting {
        std::uint64_t seq;
        Open open;
    };

    struct Line {
        bool running = false;
        std::deque<Waiting> waiting;
    };

    void _start(Line &line) {
        line.running = true;
        ++_running;
    }

    std::vector<Line> _lines;
    /* The first waiting open of each file system that runs none, by arrival. */
    std::set<std::pair<std::uint64_t, std::size_t>> _ready;
    std::size_t _running = 0;
    std::uint64_t _next_seq = 0;
};
