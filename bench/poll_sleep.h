#pragma once

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

/*
 * Whether a thread of this process sleeps in its poll wait on a FUSE file:
 * its poll request answered, waiting to be notified. While the request is
 * with the server the thread sleeps too, in the same system call, so a
 * sleeping state alone cannot tell the two apart.
 *
 * The thread must sleep ('S' in its stat) inside poll(), and its request
 * must be answered: where the FUSE control file system is mounted, the
 * connection's count of requests in flight is 0 (the kernel drops a
 * request from that count only after its caller woke up); where it is not,
 * the thread's wait channel must name the poll wait. Kernels name that wait
 * differently (poll_schedule_timeout, or do_sys_poll where it is inlined),
 * which is why the request count is preferred.
 *
 * The files are read below `proc_task` (the thread's /proc folder) and
 * `fuse_connection` (its connection's folder, empty where there is none),
 * so a test can hand it files of its own.
 */
class Poll_sleep_probe {
public:
    Poll_sleep_probe(std::string proc_task, std::string fuse_connection)
        : _task(std::move(proc_task)), _connection(std::move(fuse_connection)) {}

    /* /proc/self/task/TID. */
    static std::string task_folder(pid_t tid) { return "/proc/self/task/" + std::to_string(tid); }

    /* The FUSE control file system's folder of the connection serving device `dev`. */
    static std::string connection_folder(char const *control_root, dev_t dev) {
        /* The kernel names it by its own device number: major << 20 | minor. */
        unsigned long const number =
            (static_cast<unsigned long>(major(dev)) << 20) | static_cast<unsigned long>(minor(dev));
        return std::string(control_root) + "/" + std::to_string(number);
    }

    bool sleeps_in_poll_wait() const {
        if (_first_field(_read("stat", true)) != "S")
            return false;
        std::string const call = _first_field(_read("syscall"));
        if (!call.empty() && !_is_poll(call))
            return false;
        std::string const waiting = _connection.empty() ? "" : _read_at(_connection + "/waiting");
        if (!waiting.empty())
            return _first_field(waiting) == "0";
        std::string const channel = _read("wchan");
        for (char const *name : {"poll_schedule_timeout", "do_sys_poll", "do_poll"})
            if (channel.rfind(name, 0) == 0)
                return true;
        return false;
    }

    /* What the probe last read, for a message when the wait gives up. */
    std::string what_it_reads() const {
        std::string text = "state '" + _first_field(_read("stat", true)) + "', system call '" +
                           _first_field(_read("syscall")) + "', wait channel '" + _read("wchan") +
                           "'";
        if (!_connection.empty())
            text += ", FUSE requests in flight '" +
                    _first_field(_read_at(_connection + "/waiting")) + "'";
        return text;
    }

    /*
     * Waits up to `limit` until the thread sleeps in its poll wait and
     * `ready()` holds too; false when the limit passed first.
     */
    template <typename Ready>
    bool wait(std::chrono::milliseconds limit, Ready ready) const {
        auto const until = std::chrono::steady_clock::now() + limit;
        while (!ready() || !sleeps_in_poll_wait()) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::yield();
        }
        return true;
    }

private:
    std::string _task;
    std::string _connection;

    /* The file's first line; for stat, what follows the command name in parentheses. */
    std::string _read(char const *name, bool after_command = false) const {
        std::string line = _read_at(_task + "/" + name);
        if (after_command) {
            std::size_t const close = line.rfind(')');
            line = close == std::string::npos ? "" : line.substr(close + 1);
        }
        return line;
    }

    static bool _is_poll(std::string const &call) {
#ifdef SYS_poll
        if (call == std::to_string(SYS_poll))
            return true;
#endif
        return call == std::to_string(SYS_ppoll);
    }

    static std::string _read_at(std::string const &path) {
        std::ifstream file(path);
        std::string line;
        std::getline(file, line);
        return line;
    }

    static std::string _first_field(std::string const &line) {
        std::size_t const start = line.find_first_not_of(' ');
        if (start == std::string::npos)
            return "";
        return line.substr(start, line.find(' ', start) - start);
    }
};
