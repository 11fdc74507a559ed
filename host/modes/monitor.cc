#include "modes/monitor.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <vector>

#include <vfs/dirent.h>

#include "base/exception_name.h"
#include "base/result_names.h"
#include "base/stop_signals.h"
#include "commands/usb_commands.h"
#include "plugins/directory_records.h"

namespace {

using Clock = std::chrono::steady_clock;

/* "[12345.678901] ", as udevadm monitor stamps its lines: `at` on the monotonic clock. */
std::ostream &line(std::ostream &out, Clock::time_point at = Clock::now()) {
    auto const us =
        std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
    char stamp[40];
    std::snprintf(stamp, sizeof(stamp), "[%lld.%06lld] ", static_cast<long long>(us / 1000000),
                  static_cast<long long>(us % 1000000));
    return out << stamp;
}

/*
 * The event handlings that completed no transfer, counted and printed as one
 * line at most once a second, so that a device that is ready again and again
 * with nothing to complete does not flood the output.
 */
class Idle_handlings {
public:
    static constexpr std::chrono::seconds PERIOD{1};

    void add() { ++_count; }

    /* Prints the count when one is due (a PERIOD after the last) at `now`, or `always`. */
    void print(std::ostream &out, Clock::time_point now, bool always = false) {
        if (_count == 0 || (!always && now - _printed < PERIOD))
            return;
        line(out, now) << _count << (_count == 1 ? " handling" : " handlings")
                       << " completed nothing\n";
        _count = 0;
        _printed = now;
    }

    /* When the count is due, if there is one to print. */
    std::optional<Clock::time_point> due() const {
        return _count ? std::optional(_printed + PERIOD) : std::nullopt;
    }

private:
    unsigned long _count = 0;
    Clock::time_point _printed{};
};

/* The path of the first entry the root of `fs` lists, read as `ls` reads it; empty where none. */
std::string file_path(Vfs::File_system &fs, Orbeln::Allocator &alloc) {
    std::string path;
    read_records(fs, "/", alloc, [&path](Vfs::Dirent const &d) {
        if (path.empty())
            path = "/" + std::string(d.name_text());
    });
    return path;
}

void print_hotplug(Usb_device_access *usb, std::ostream &out) {
    if (!usb)
        return;
    for (Usb_hotplug const &h : usb->take_hotplug())
        line(out) << (h.arrived ? "arrived " : "left ") << device_text(h.device) << '\n';
}

} // namespace

int run_monitor(Host_env &env, Mounts const &mounts, Backend_control &backend, std::ostream &out,
                bool verbose) {
    Vfs::File_system &fs = *mounts.all()[0].fs;
    std::string const path = file_path(fs, env.heap());
    /* Before the open, whose backend starts threads: they inherit the blocked signals. */
    Stop_signals stop(env.entrypoint());
    Vfs::Vfs_handle *handle = nullptr;
    Vfs::Open_result opened = Vfs::OPEN_ERR_NO_ENTRY;
    std::string thrown; /* what left the open instead of a result */
    try {
        /* The open waits until the device is plugged; a signal ends that wait. */
        stop.interrupting(true);
        if (!path.empty())
            opened = fs.open(path.c_str(), 0, &handle, env.heap());
        stop.interrupting(false);
    } catch (Stop_signals::Stopped const &) {
        line(out) << "stopped before the device was plugged" << std::endl;
        return 0;
    } catch (...) {
        /* As from any plug-in operation: the backend cannot start, a quota is exhausted. */
        thrown = "exception " + exception_name(std::current_exception());
    }
    if (opened != Vfs::OPEN_OK) {
        std::cerr << "vfs-host: monitor: cannot open the file of fs0: "
                  << (thrown.empty() ? name_of(opened) : thrown) << std::endl;
        return 1;
    }
    Usb_device_access *const usb = backend.usb();
    struct Closing {
        Vfs::File_system &fs;
        Vfs::Vfs_handle *handle;
        ~Closing() { fs.close(handle); }
    } const closing{fs, handle};
    Idle_handlings idle;
    line(out) << "opened " << path << " until SIGINT, SIGTERM or SIGHUP" << std::endl;
    /* Output that cannot be written ends the monitor at once: main says why. */
    while (out && !stop.requested()) {
        print_hotplug(usb, out);
        if (fs.read_ready(*handle)) {
            Clock::time_point const ready = Clock::now();
            backend.handle_events();
            std::vector<Usb_completion> const completed =
                usb ? usb->take_completions() : std::vector<Usb_completion>{};
            bool const shown = verbose || !completed.empty();
            if (shown)
                line(out, ready) << "ready\n";
            print_hotplug(usb, out);
            if (shown) {
                for (Usb_completion const &c : completed)
                    line(out) << completion_text(c) << '\n';
                line(out) << "handled\n";
            } else {
                idle.add();
            }
        }
        idle.print(out, Clock::now());
        out.flush();
        /* A second at the most; until the count is due, when there is one. */
        auto wait = std::chrono::milliseconds(1000);
        if (std::optional<Clock::time_point> const due = idle.due())
            wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()),
                              std::chrono::milliseconds(0), wait);
        env.entrypoint().wait_and_dispatch(wait);
    }
    if (!out)
        return 1;
    idle.print(out, Clock::now(), true);
    line(out) << "stopped" << std::endl;
    return out ? 0 : 1;
}
