#pragma once

#include <functional>
#include <string>
#include <vector>

/*
 * A vfs-host run that shows a failure: the options it needs beside the
 * configuration (`--fail-alloc 2:ram`) and the lines of its script.
 */
struct Reproduction {
    std::vector<std::string> options;
    std::vector<std::string> lines;
};

/* One failure a check found: what went wrong, and how to see it again. */
struct Check_failure {
    std::string what;
    Reproduction reproduction;
};

/*
 * The cases one check tried on one file system and the failures it found.
 * A check also says what runs now, before each call into the plug-in, so
 * that a call that ends or holds the process is known by its case.
 */
class Check_tally {
public:
    /* Told of each count, failure and running case as it comes; may be empty. */
    struct Observer {
        std::function<void(unsigned cases)> tried;
        std::function<void(Check_failure const &)> failed;
        std::function<void(Check_failure const &)> running;
    };

    Check_tally() = default;
    explicit Check_tally(Observer observer) : _observer(std::move(observer)) {}

    void tried(unsigned cases = 1) {
        _cases += cases;
        if (_observer.tried)
            _observer.tried(cases);
    }
    void failed(std::string what, Reproduction reproduction) {
        _failures.push_back({std::move(what), std::move(reproduction)});
        if (_observer.failed)
            _observer.failed(_failures.back());
    }

    /*
     * What runs from now on ("stat \"/file\"", or "destroy" outside the
     * cases) and the vfs-host run that repeats it up to here; said again as a
     * case goes on.
     */
    void running(std::string what, Reproduction reproduction) {
        if (_observer.running)
            _observer.running({std::move(what), std::move(reproduction)});
    }

    unsigned cases() const { return _cases; }
    std::vector<Check_failure> const &failures() const { return _failures; }

    /* What the check's row says beside its counts ("35 allocations swept"); may be empty. */
    std::string note;

private:
    Observer _observer;
    unsigned _cases = 0;
    std::vector<Check_failure> _failures;
};

/* A word of a vfs-host command: as it is where it needs no quotes, else quoted. */
std::string script_word(std::string const &text);
