#pragma once

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

/*
 * Sends standard error to /dev/null while it lives: every open logs two
 * lines, and many opens would bury the benchmark's own output.
 */
class Quiet_stderr {
public:
    Quiet_stderr() : _saved(dup(STDERR_FILENO)) {
        std::fflush(stderr);
        int const null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDERR_FILENO);
            ::close(null);
        }
    }

    ~Quiet_stderr() {
        if (_saved >= 0) {
            dup2(_saved, STDERR_FILENO);
            ::close(_saved);
        }
    }

    Quiet_stderr(Quiet_stderr const &) = delete;
    Quiet_stderr &operator=(Quiet_stderr const &) = delete;

private:
    int _saved;
};
