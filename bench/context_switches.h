#pragma once

#include <sys/resource.h>

/*
 * Context switches of the whole process (every thread, voluntary and
 * forced) since construction. A round trip between two blocking threads
 * costs two; more show a thread that blocked on the way, on a lock say.
 */
class Context_switches {
public:
    Context_switches() : _start(_now()) {}

    long since_start() const { return _now() - _start; }

private:
    static long _now() {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return usage.ru_nvcsw + usage.ru_nivcsw;
    }

    long _start;
};
