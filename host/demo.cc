/*
 * Plays a fixed script of session commands that opens the libusb file, handles a series of
 * simulated I/O events and closes it, then prints latency figures from the session. demo_settings
 * supplies the delays and event count that the script needs where they are zero, so it has to run
 * before the backend takes its settings.
 */
#include "demo.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <ostream>

#include "command_words.h"

// Zero counts as not set; other values are kept.
void demo_settings(Backend_settings &s) {
    using std::chrono::milliseconds;
    if (s.device_delay == milliseconds(0))
        s.device_delay = milliseconds(300);
    if (s.io_interval == milliseconds(0))
        s.io_interval = milliseconds(50);
    if (s.io_events == 0)
        s.io_events = 8;
}

namespace {

// The command is echoed and flushed first, so it is visible while execute() waits.
void run(Session &session, std::ostream &out, char const *command) {
    out << "> " << command << '\n' << std::flush;
    session.execute(split_command_words(command));
}

// Nearest rank, on values in ascending order: of 8, p50 takes rank 4 and p99 rank ceil(7.92) = 8,
// the largest. The list must not be empty, as clamp needs its upper bound to be at least 1.
double percentile(std::vector<double> sorted, double p) {
    std::size_t const i =
        static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(i, 1, sorted.size()) - 1];
}

} // namespace

int run_demo(Session &session, Backend_settings const &settings, std::ostream &out) {
    out << "# The libusb file system holds one file; its read-readiness tells that the\n"
           "# USB backend has I/O pending. The simulated device is plugged "
        << settings.device_delay.count() << " ms after open and then raises " << settings.io_events
        << " I/O events, one every " << settings.io_interval.count() << " ms.\n";
    run(session, out, "mounts");
    run(session, out, "ls /");
    run(session, out, "stat /libusb");
    run(session, out, "open /libusb");
    // One round per expected event, on the handle h1 that the open above has to yield. Asking for
    // readiness on both sides of handle-events shows its effect.
    for (unsigned i = 0; i < settings.io_events; ++i) {
        run(session, out, "wait h1 2000");
        run(session, out, "ready h1");
        run(session, out, "handle-events");
        run(session, out, "ready h1");
    }
    run(session, out, "close h1");

    std::vector<double> sorted = session.latencies_us();
    // Returns 1 without figures; front(), back() and percentile() need at least one value.
    if (sorted.empty()) {
        out << "# no I/O event arrived\n";
        return 1;
    }
    std::sort(sorted.begin(), sorted.end());
    out << "\nsignal-to-ready latency over " << sorted.size() << " events (us)\n"
        << std::fixed << std::setprecision(1) << "  min " << sorted.front() << "  median "
        << percentile(sorted, 50) << "  p99 " << percentile(sorted, 99) << "  max " << sorted.back()
        << '\n';
    return 0;
}
