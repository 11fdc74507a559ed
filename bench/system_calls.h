#pragma once

#include <cstdint>
#include <fstream>

#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

/*
 * The system calls made by a process and every thread it starts after the
 * counter is opened: the kernel's `raw_syscalls:sys_enter` tracepoint,
 * counted by a perf event that the process's threads inherit. Where the
 * tracepoint or perf events are not available (no tracefs, no permission),
 * `ok()` is false and nothing is counted.
 */
class System_calls {
public:
    explicit System_calls(pid_t pid) {
        std::uint64_t const id = _tracepoint_id();
        if (id == 0)
            return;
        perf_event_attr attr{};
        attr.size = sizeof(attr);
        attr.type = PERF_TYPE_TRACEPOINT;
        attr.config = id;
        attr.inherit = 1;
        attr.exclude_hv = 1;
        _fd = static_cast<int>(
            syscall(SYS_perf_event_open, &attr, pid, -1, -1, PERF_FLAG_FD_CLOEXEC));
    }

    ~System_calls() {
        if (_fd >= 0)
            close(_fd);
    }

    System_calls(System_calls const &) = delete;
    System_calls &operator=(System_calls const &) = delete;

    bool ok() const { return _fd >= 0; }

    /* The calls counted so far, over the process's live and ended threads. */
    std::uint64_t count() const {
        std::uint64_t value = 0;
        if (_fd < 0 || read(_fd, &value, sizeof(value)) != static_cast<ssize_t>(sizeof(value)))
            return 0;
        return value;
    }

private:
    int _fd = -1;

    static std::uint64_t _tracepoint_id() {
        for (char const *path : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                                 "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
            std::ifstream file(path);
            std::uint64_t id = 0;
            if (file >> id)
                return id;
        }
        return 0;
    }
};
