#include "modes/demo.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <ostream>
#include <string>
#include <vector>

#include "commands/command_words.h"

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

void run(Session &session, std::ostream &out, char const *command) {
    out << "> " << command << '\n' << std::flush;
    session.execute(split_command_words(command), Place::SCRIPT);
}

double percentile(std::vector<double> sorted, double p) {
    std::size_t const i =
        static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(i, 1, sorted.size()) - 1];
}

} // namespace

namespace {

/* The rounds the demo makes on a real device: each one asks for its device descriptor. */
constexpr unsigned LINUX_ROUNDS = 8;

/* What the demo runs with, in its header's words; the commands of one round, its number. */
struct Demo_plan {
    std::string header;
    std::vector<char const *> round;
    unsigned rounds;
};

Demo_plan plan_of(std::string const &backend, Backend_settings const &settings) {
    std::string const intro = "# The libusb file system holds one file; its read-readiness tells "
                              "that the\n# USB backend has I/O pending.\n# ";
    if (backend == "linux") {
        std::string const device = settings.usb_device.empty()
                                       ? "the first USB device that appears"
                                       : "the USB device " + settings.usb_device;
        return {intro + "The linux backend uses " + device + ";\n# each of " +
                    std::to_string(LINUX_ROUNDS) +
                    " rounds asks it for its device descriptor (usb-control) and\n"
                    "# waits until the file turns read-ready.\n",
                {"usb-control", "wait h1 2000", "ready h1", "handle-events", "ready h1"},
                LINUX_ROUNDS};
    }
    return {
        intro + "The simulated device is plugged " + std::to_string(settings.device_delay.count()) +
            " ms after the first open and then raises\n# " + std::to_string(settings.io_events) +
            " I/O events, one every " + std::to_string(settings.io_interval.count()) + " ms.\n",
        {"wait h1 2000", "ready h1", "handle-events", "ready h1"},
        settings.io_events};
}

} // namespace

int run_demo(Session &session, std::string const &backend, Backend_settings const &settings,
             std::ostream &out) {
    Demo_plan const plan = plan_of(backend, settings);
    out << plan.header;
    run(session, out, "mounts");
    run(session, out, "ls /");
    run(session, out, "stat /libusb");
    run(session, out, "open /libusb");
    for (unsigned i = 0; i < plan.rounds; ++i)
        for (char const *command : plan.round)
            run(session, out, command);
    run(session, out, "close h1");

    std::vector<double> sorted = session.latencies_us();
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
