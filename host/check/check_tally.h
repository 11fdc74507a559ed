#pragma once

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

/* The cases one check tried on one file system and the failures it found. */
class Check_tally {
public:
    void tried(unsigned cases = 1) { _cases += cases; }
    void failed(std::string what, Reproduction reproduction) {
        _failures.push_back({std::move(what), std::move(reproduction)});
    }

    unsigned cases() const { return _cases; }
    std::vector<Check_failure> const &failures() const { return _failures; }

    /* What the check's row says beside its counts ("35 allocations swept"); may be empty. */
    std::string note;

private:
    unsigned _cases = 0;
    std::vector<Check_failure> _failures;
};

/* A word of a vfs-host command: as it is where it needs no quotes, else quoted. */
std::string script_word(std::string const &text);
