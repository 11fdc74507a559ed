#include "modes/demo.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "base/backends.h"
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

using Clock = std::chrono::steady_clock;

/* The rounds the demo makes on a real device: each one asks for its device descriptor. */
constexpr unsigned LINUX_ROUNDS = 8;

/* How long a round waits for the file to turn read-ready at the least. */
constexpr std::chrono::milliseconds ROUND_WAIT{2000};

/* A rhythm that raises nothing over this many waits in a row has stopped: the rounds end. */
constexpr unsigned MAX_IDLE_WAITS = 3;

/* On a real device, the waits one round makes for its transfer at the most. */
constexpr unsigned MAX_WAITS_PER_ROUND = 4;

/* A terminal shows the rounds' progress on one line once they have run this long. */
constexpr std::chrono::seconds PROGRESS_AFTER{1};
constexpr std::chrono::milliseconds PROGRESS_EVERY{100};

/* Takes every character and keeps none. */
class Null_buffer : public std::streambuf {
protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
};

/*
 * Runs the demo's commands, each printed before its result. On a terminal,
 * once the rounds have run for PROGRESS_AFTER, their commands and results
 * are no longer printed: one progress line, rewritten in place, stands for
 * them. `out` is the stream the session prints to; while the progress line
 * stands, what the session prints goes nowhere.
 */
class Demo_runner {
public:
    Demo_runner(Session &session, std::ostream &out, bool terminal)
        : _session(session), _out(out), _terminal(terminal), _start(Clock::now()) {}

    ~Demo_runner() { end_progress(); }

    Demo_runner(Demo_runner const &) = delete;
    Demo_runner &operator=(Demo_runner const &) = delete;

    void run(char const *command) {
        _out << "> " << command << '\n' << std::flush;
        _session.execute(split_command_words(command), Place::SCRIPT);
    }

    /* Marks the start of the rounds, which a terminal may show as progress. */
    void rounds_begin() { _start = Clock::now(); }

    /* After each round: the progress line, where it stands, with `text`. */
    void progress(std::string const &text) {
        auto const now = Clock::now();
        if (!_terminal || now - _start < PROGRESS_AFTER || now - _shown < PROGRESS_EVERY)
            return;
        if (!_real) {
            _out << "# the rounds go on; their progress:\n" << std::flush;
            _real = _out.rdbuf(&_null);
        }
        _shown = now;
        std::ostream terminal(_real);
        terminal << "\r\033[K" << text << std::flush;
    }

    /* The progress line ends with its last text: the session prints as before. */
    void end_progress() {
        if (!_real)
            return;
        _out.rdbuf(_real);
        _real = nullptr;
        _out << '\n' << std::flush;
    }

private:
    Session &_session;
    std::ostream &_out;
    bool const _terminal;
    Clock::time_point _start;
    Clock::time_point _shown;
    Null_buffer _null;
    std::streambuf *_real = nullptr; /* the stream's buffer while the progress line stands */
};

/* What the rounds saw. */
struct Tally {
    std::string wait;      /* a round's wait command */
    unsigned ready = 0;    /* rounds whose wait saw readiness */
    unsigned timeouts = 0; /* rounds whose wait timed out */
    /* A real device: readinesses whose handling completed no transfer. */
    unsigned completed_nothing = 0;
    /* A real device: requests not submitted, and why the last one was not. */
    unsigned not_submitted = 0;
    std::string why_not;
    /* The latencies that count: each of a readiness that brought what a round waits for. */
    std::vector<double> latencies;
};

/*
 * Runs the round's wait; true when it saw readiness, false when it timed
 * out. The latency it measured, if any, is left in `measured`.
 */
bool wait_round(Demo_runner &runner, Session &session, Tally &tally,
                std::optional<double> &measured) {
    std::size_t const timeouts = session.wait_timeouts();
    std::size_t const before = session.latencies_us().size();
    runner.run(tally.wait.c_str());
    measured.reset();
    if (session.latencies_us().size() > before)
        measured = session.latencies_us().back();
    if (session.wait_timeouts() != timeouts) {
        tally.timeouts++;
        return false;
    }
    tally.ready++;
    return true;
}

/* Whether the demo runs on a real device, not on the simulated one's rhythm. */
bool real_device(Demo_options const &o) {
    Backend_entry const *const backend = known_backend(o.backend);
    return backend && backend->real_device;
}

std::string header(Demo_options const &o) {
    std::string const intro = "# The libusb file system holds one file; its read-readiness tells "
                              "that the\n# USB backend has I/O pending.\n# ";
    if (real_device(o)) {
        std::string const device = o.settings.usb_device.empty()
                                       ? "the first USB device that appears"
                                       : "the USB device " + o.settings.usb_device;
        return intro + "The " + o.backend + " backend uses " + device + ";\n# each of " +
               std::to_string(LINUX_ROUNDS) +
               " rounds asks it for its device descriptor (usb-control) and\n"
               "# waits until the file turns read-ready and the transfer completes.\n";
    }
    return intro + "The simulated device is plugged " +
           std::to_string(o.settings.device_delay.count()) + " ms after the first open and then " +
           "raises\n# " + std::to_string(o.settings.io_events) + " I/O events, one every " +
           std::to_string(o.settings.io_interval.count()) +
           " ms. Events raised while a round is\n# handled merge into one readiness "
           "(coalesced).\n";
}

/*
 * The simulated device's rounds, until the rhythm has raised every event and
 * no readiness is left. Returns whether the rhythm was done.
 */
bool sim_rounds(Demo_runner &runner, Session &session, Backend_control &backend, unsigned rhythm,
                Tally &tally, std::ostream &out) {
    unsigned idle = 0;
    for (;;) {
        bool const owed = backend.raises() < rhythm;
        if (!owed && !session.file_ready())
            return true;
        std::optional<double> measured;
        if (wait_round(runner, session, tally, measured)) {
            idle = 0;
            if (measured)
                tally.latencies.push_back(*measured);
            runner.run("handle-events");
        } else if (++idle == MAX_IDLE_WAITS) {
            runner.end_progress();
            out << "# the rhythm stopped raising\n";
            return false;
        }
        std::size_t const raised = std::max<std::size_t>(backend.raises(), tally.ready);
        runner.progress("round " + std::to_string(tally.ready + tally.timeouts) + ": " +
                        std::to_string(raised) + " of " + std::to_string(rhythm) +
                        " events raised, " + std::to_string(raised - tally.ready) + " coalesced, " +
                        std::to_string(tally.timeouts) + " timed out");
    }
}

/*
 * The real device's rounds: each submits a request and waits until it has
 * completed. A latency counts only where the handling of its readiness
 * completed the transfer: a readiness that completed nothing says nothing
 * of how soon a transfer is seen.
 */
void linux_rounds(Demo_runner &runner, Session &session, Tally &tally) {
    Usb_commands const &usb = session.usb();
    for (unsigned i = 0; i < LINUX_ROUNDS; ++i) {
        std::uint64_t const submitted = usb.submitted();
        runner.run("usb-control");
        if (usb.submitted() == submitted) {
            tally.not_submitted++;
            std::string_view const why = usb.last_failure();
            tally.why_not = why.substr(why.starts_with("not submitted ") ? 14 : 0);
            continue;
        }
        for (unsigned w = 0; usb.outstanding() > 0 && w < MAX_WAITS_PER_ROUND; ++w) {
            std::optional<double> measured;
            if (!wait_round(runner, session, tally, measured))
                break;
            std::uint64_t const completed = usb.completed() + usb.failures();
            runner.run("handle-events");
            if (usb.completed() + usb.failures() == completed)
                tally.completed_nothing++;
            else if (measured)
                tally.latencies.push_back(*measured);
        }
        runner.progress("round " + std::to_string(i + 1) + ": " + std::to_string(usb.completed()) +
                        " of " + std::to_string(usb.submitted()) + " transfers completed");
    }
    runner.end_progress();
    if (usb.outstanding() > 0)
        runner.run("usb-drain 2000");
}

double percentile(std::vector<double> sorted, double p) {
    std::size_t const i =
        static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(i, 1, sorted.size()) - 1];
}

void print_latencies(std::vector<double> sorted, std::ostream &out) {
    std::sort(sorted.begin(), sorted.end());
    out << "signal-to-ready latency over " << sorted.size() << " readinesses (us)\n"
        << std::fixed << std::setprecision(1) << "  min " << sorted.front() << "  median "
        << percentile(sorted, 50) << "  p99 " << percentile(sorted, 99) << "  max " << sorted.back()
        << '\n';
}

/* Every latency, in the order measured, as CSV into `file`, which it closes; 0 or the errno. */
int write_samples(std::FILE *file, std::vector<double> const &latencies) {
    std::fprintf(file, "readiness,latency_us\n");
    for (std::size_t i = 0; i < latencies.size(); ++i)
        std::fprintf(file, "%zu,%.3f\n", i + 1, latencies[i]);
    int error = std::ferror(file) ? EIO : 0;
    errno = 0;
    if (std::fclose(file) != 0 || error)
        error = errno ? errno : EIO;
    return error;
}

/* Says on standard error that the samples cannot be written and why. */
int samples_failure(std::string const &path, int error, std::ostream &out) {
    out.flush();
    std::cerr << "vfs-host: --samples: cannot write " << path << ": " << std::strerror(error)
              << std::endl;
    return 1;
}

} // namespace

int run_demo(Session &session, Backend_control &backend, Demo_options const &o, std::ostream &out) {
    bool const real = real_device(o);
    /* Opened before the run, so that a path that cannot be written fails at once. */
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> samples(nullptr, std::fclose);
    if (o.samples) {
        samples.reset(std::fopen(o.samples->c_str(), "w"));
        if (!samples)
            return samples_failure(*o.samples, errno, out);
    }
    out << header(o);
    Tally tally;
    /* A round waits longer than the rhythm's interval, so that an event on time comes within it. */
    tally.wait =
        "wait h1 " + std::to_string(std::max(ROUND_WAIT, 2 * o.settings.io_interval).count());
    bool rhythm_done = true;
    {
        Demo_runner runner(session, out, o.terminal);
        for (char const *command : {"mounts", "ls /", "stat /libusb", "open /libusb"})
            runner.run(command);
        runner.rounds_begin();
        if (real)
            linux_rounds(runner, session, tally);
        else
            rhythm_done = sim_rounds(runner, session, backend, o.settings.io_events, tally, out);
        runner.end_progress();
        runner.run("close h1");
    }

    int status = 0;
    out << '\n';
    if (real) {
        Usb_commands const &usb = session.usb();
        out << LINUX_ROUNDS << " rounds: " << usb.submitted() << " transfers submitted, "
            << usb.completed() << " completed; " << tally.ready << " waits saw readiness ("
            << tally.completed_nothing << " completed nothing), " << tally.timeouts
            << " timed out\n";
        if (tally.not_submitted > 0)
            out << "# " << tally.not_submitted << " of " << LINUX_ROUNDS
                << " requests were not submitted: " << tally.why_not << '\n';
        if (usb.submitted() < LINUX_ROUNDS || usb.completed() < usb.submitted()) {
            out << "# not every round's transfer completed\n";
            status = 1;
        }
    } else {
        /* Each readiness a round saw came of a raise of its own or of several merged. */
        std::size_t const raised = std::max<std::size_t>(backend.raises(), tally.ready);
        out << "the rhythm raised " << raised << " of " << o.settings.io_events
            << " events: " << tally.ready << " rounds saw readiness, " << raised - tally.ready
            << " events coalesced, " << tally.timeouts << " rounds timed out\n";
        if (tally.timeouts > 0 || !rhythm_done) {
            out << "# rounds timed out while the rhythm still owed events\n";
            status = 1;
        }
    }
    std::vector<double> const &latencies = tally.latencies;
    if (latencies.empty()) {
        out << (real ? "# no I/O event completed a transfer\n" : "# no I/O event arrived\n");
        return 1;
    }
    print_latencies(latencies, out);
    if (samples)
        if (int const error = write_samples(samples.release(), latencies))
            return samples_failure(*o.samples, error, out);
    return status;
}
