/*
 * One I/O event as a Linux program sees it through the FUSE mount:
 *   event/mount_poll   vfs-host serves the default configuration (the sim
 *                      backend, no device delay) at a fresh directory; a
 *                      client thread blocks in poll() on the libusb file while
 *                      the timing thread writes `usb-event` to `.control`.
 *                      One sample runs from the start of that write until the
 *                      client's poll() returns POLLIN. Then `handle-events`
 *                      is written and the file must no longer poll POLLIN.
 *   event/mount_blocking  the same with vfs-host's polling off (`--poll-us 0`)
 *   event/mount_floor  the same client against fuse_floor, the least a FUSE
 *                      file system can do for it.
 *   event/mount_stat   stat() through vfs-host's mount while its backend
 *                      floods, and without the flood.
 *
 * Pinned by placement (cpu_placement.h): the program's two threads share the
 * first processor and the server runs on the second. The mount rounds also
 * count the system calls the server's process makes a round (system_calls.h)
 * and the processor time it uses a round (its process clock). Where /dev/fuse
 * cannot be opened or mounting fails, the benchmark is skipped with the reason.
 */

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "cpu_placement.h"
#include "latency_samples.h"
#include "poll_sleep.h"
#include "system_calls.h"
#include "wake_channel.h"

namespace {

/*
 * What an interrupt must clean up: the running vfs-host and its mount point.
 * A signal handler can reach only static storage, so the one mount of the
 * program keeps them here for as long as it exists.
 */
pid_t volatile interrupted_child = -1;
char interrupted_dir[256];

/* Stops vfs-host, takes the mount away if it is still there, removes the directory. */
void stop_and_clean(pid_t child, char const *dir, int *status) {
    if (child > 0) {
        kill(child, SIGTERM);
        while (waitpid(child, status, 0) < 0 && errno == EINTR) {
        }
    }
    if (rmdir(dir) != 0 && errno == EBUSY) {
        umount2(dir, MNT_DETACH);
        rmdir(dir);
    }
}

/* SIGINT or SIGTERM while mounted: clean up (async-signal-safe calls only), then die of it. */
void on_interrupt(int signal) {
    int status = 0;
    stop_and_clean(interrupted_child, interrupted_dir, &status);
    std::signal(signal, SIG_DFL);
    raise(signal);
}

std::string error_text(char const *what) {
    return std::string(what) + ": " + std::strerror(errno);
}

/*
 * A FUSE server (`command`, to which the mount point is added) serving at a
 * fresh temporary directory, on the processors `cpus`.
 * `ok()` tells whether it is mounted, else `error()` says why not. The
 * destructor stops vfs-host (SIGTERM, which unmounts), makes sure nothing
 * stays mounted and removes the directory; an interrupt of the program and
 * its death do the same (the latter through vfs-host's parent-death signal).
 */
class Mounted_host {
public:
    Mounted_host(std::vector<int> cpus, std::vector<std::string> command)
        : _command(std::move(command)) {
        if (!_make_dir())
            return;
        _log = memfd_create("vfs-host-log", MFD_CLOEXEC);
        if (_log < 0) {
            _error = error_text("memfd_create");
            return;
        }
        struct stat before {};
        stat(_dir.c_str(), &before);
        if (!_spawn(cpus))
            return;
        _wait_mounted(before.st_dev);
    }

    ~Mounted_host() {
        finish();
        if (_log >= 0)
            close(_log);
    }

    Mounted_host(Mounted_host const &) = delete;
    Mounted_host &operator=(Mounted_host const &) = delete;

    bool ok() const { return _error.empty(); }
    std::string const &error() const { return _error; }
    std::string path(char const *name) const { return _dir + "/" + name; }

    /*
     * The processor time the server's process has used so far, all its
     * threads (the kernel's included) alike, in nanoseconds; -1 where it
     * cannot be read.
     */
    std::int64_t cpu_ns() const {
        clockid_t clock;
        timespec now{};
        if (_child <= 0 || clock_getcpuclockid(_child, &clock) != 0 ||
            clock_gettime(clock, &now) != 0)
            return -1;
        return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
    }

    /* The server's system calls so far, or nullptr where they cannot be counted. */
    System_calls const *system_calls() const {
        return _syscalls && _syscalls->ok() ? _syscalls.get() : nullptr;
    }

    /*
     * Stops vfs-host and cleans up; afterwards `error()` also says when
     * vfs-host did not exit 0 (it found a leak or failed to unmount).
     */
    void finish() {
        if (_dir.empty())
            return;
        int status = 0;
        stop_and_clean(_child, _dir.c_str(), &status);
        interrupted_child = -1;
        sigaction(SIGINT, &_old_int, nullptr);
        sigaction(SIGTERM, &_old_term, nullptr);
        if (_child > 0 && _error.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
            _error = _command[0] + " did not exit 0 after SIGTERM: " + _log_text();
        _child = -1;
        _dir.clear();
    }

private:
    bool _make_dir() {
        char const *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vfs-host-bench.XXXXXX";
        if (pattern.size() >= sizeof(interrupted_dir) || !mkdtemp(pattern.data())) {
            _error = error_text("cannot make the mount point");
            return false;
        }
        _dir = pattern;
        std::memcpy(interrupted_dir, _dir.c_str(), _dir.size() + 1);
        struct sigaction on {};
        on.sa_handler = on_interrupt;
        sigemptyset(&on.sa_mask);
        sigaction(SIGINT, &on, &_old_int);
        sigaction(SIGTERM, &on, &_old_term);
        return true;
    }

    bool _spawn(std::vector<int> const &allowed) {
        _command.push_back(_dir);
        std::vector<char *> argv;
        for (std::string const &w : _command)
            argv.push_back(const_cast<char *>(w.c_str()));
        argv.push_back(nullptr);
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        for (int cpu : allowed)
            CPU_SET(cpu, &cpus);
        pid_t const parent = getpid();
        int const null = open("/dev/null", O_RDWR | O_CLOEXEC);
        /* The child waits on `hold` until its system calls are counted, so all its threads are. */
        int hold[2];
        if (pipe2(hold, O_CLOEXEC) != 0) {
            _error = error_text("pipe2");
            close(null);
            return false;
        }

        pid_t const child = fork();
        if (child < 0) {
            _error = error_text("fork");
            close(null);
            close(hold[0]);
            close(hold[1]);
            return false;
        }
        if (child == 0) {
            /* Only async-signal-safe calls between fork and exec. */
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent)
                _exit(127);
            sched_setaffinity(0, sizeof(cpus), &cpus);
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(_log, STDERR_FILENO);
            close(hold[1]);
            char go = 0;
            while (read(hold[0], &go, 1) < 0 && errno == EINTR) {
            }
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(null);
        close(hold[0]);
        _syscalls = std::make_unique<System_calls>(child);
        char const go = 1;
        [[maybe_unused]] ssize_t const released = write(hold[1], &go, 1);
        close(hold[1]);
        _child = child;
        interrupted_child = child;
        return true;
    }

    /* Waits until the directory is a mount of its own, or vfs-host has given up. */
    void _wait_mounted(dev_t before) {
        timespec const pause{0, 1000000};
        for (int tries = 0; tries < 10000; ++tries) {
            int status = 0;
            if (waitpid(_child, &status, WNOHANG) == _child) {
                _child = -1;
                interrupted_child = -1;
                _error = _command[0] + " ended before mounting: " + _log_text();
                return;
            }
            struct stat now {};
            if (stat(_dir.c_str(), &now) == 0 && now.st_dev != before)
                return;
            nanosleep(&pause, nullptr);
        }
        _error = "the mount did not appear within 10 s: " + _log_text();
    }

    /* The first line vfs-host wrote to standard error. */
    std::string _log_text() const {
        char buf[512];
        ssize_t const n = pread(_log, buf, sizeof(buf), 0);
        std::string text(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
        text = text.substr(0, text.find('\n'));
        return text.empty() ? "(nothing on standard error)" : text;
    }

    std::vector<std::string> _command;
    std::string _dir;
    int _log = -1;
    pid_t _child = -1;
    std::unique_ptr<System_calls> _syscalls;
    std::string _error;
    struct sigaction _old_int {};
    struct sigaction _old_term {};
};

/* A descriptor that closes itself. */
class Fd {
public:
    explicit Fd(int fd) : _fd(fd) {}
    ~Fd() {
        if (_fd >= 0)
            close(_fd);
    }
    Fd(Fd const &) = delete;
    Fd &operator=(Fd const &) = delete;

    int get() const { return _fd; }

private:
    int _fd;
};

/*
 * Where the FUSE control file system shows each connection's requests in
 * flight. Mounted for the benchmark when it is not and the process may
 * (as root), and taken away again afterwards; where it cannot be, the
 * client's wait channel is read instead.
 */
class Fuse_control {
public:
    static constexpr char const *root = "/sys/fs/fuse/connections";

    Fuse_control() {
        if (!_mounted() && mount("fusectl", root, "fusectl", 0, nullptr) == 0)
            _ours = true;
    }
    ~Fuse_control() {
        if (_ours)
            umount2(root, MNT_DETACH);
    }
    Fuse_control(Fuse_control const &) = delete;
    Fuse_control &operator=(Fuse_control const &) = delete;

    /* The connection folder of the mount at `dir`, or empty where there is none. */
    std::string connection(std::string const &dir) const {
        struct stat st {};
        if (!_mounted() || stat(dir.c_str(), &st) != 0)
            return "";
        std::string folder = Poll_sleep_probe::connection_folder(root, st.st_dev);
        return access((folder + "/waiting").c_str(), R_OK) == 0 ? folder : "";
    }

private:
    bool _ours = false;

    static bool _mounted() {
        struct statfs fs {};
        return statfs(root, &fs) == 0 && fs.f_type == fusectl_magic;
    }
    static constexpr long fusectl_magic = 0x65735543;
};

bool write_command(int control, char const *command) {
    std::size_t const length = std::strlen(command);
    return write(control, command, length) == static_cast<ssize_t>(length);
}

bool polls_in(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

/*
 * The rounds of one benchmark run against the mounted `host`, the client
 * thread pinned to `cpu`; publishes the samples, or skips with the reason.
 */
void measure(benchmark::State &state, Mounted_host const &host, int cpu) {
    Fd const file(open(host.path("libusb").c_str(), O_RDONLY | O_CLOEXEC));
    Fd const control(open(host.path(".control").c_str(), O_WRONLY | O_CLOEXEC));
    if (file.get() < 0 || control.get() < 0) {
        state.SkipWithError(error_text("opening the mounted files failed").c_str());
        return;
    }
    if (polls_in(file.get())) {
        state.SkipWithError("the freshly opened file polls POLLIN");
        return;
    }

    /*
     * The client: per round, blocks in poll() until the file is read-ready.
     * The time-out only keeps a lost wake-up from hanging the program.
     */
    using Clock = Latency_samples::Clock;
    Eventfd_channel go;
    Eventfd_channel done;
    std::atomic<pid_t> client_tid{0};
    std::atomic<bool> polling{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> missed_pollin{false};
    std::atomic<Clock::rep> woken{0};
    std::thread client([&] {
        Cpu_pin const client_pin(cpu);
        client_tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
        for (;;) {
            go.wait();
            if (stop.load(std::memory_order_acquire))
                return;
            pollfd p{file.get(), POLLIN, 0};
            polling.store(true, std::memory_order_release);
            int const n = poll(&p, 1, 10000);
            woken.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
            if (n != 1 || (p.revents & POLLIN) == 0)
                missed_pollin.store(true, std::memory_order_relaxed);
            polling.store(false, std::memory_order_relaxed);
            done.post();
        }
    });
    while (client_tid.load() == 0)
        std::this_thread::yield();
    Fuse_control const fuse_control;
    Poll_sleep_probe const probe(Poll_sleep_probe::task_folder(client_tid.load()),
                                 fuse_control.connection(host.path("")));

    Latency_samples samples;
    std::vector<std::int64_t> write_ns;
    char const *failure = nullptr;
    std::string poll_failure;
    System_calls const *const syscalls = host.system_calls();
    std::uint64_t const syscalls_before = syscalls ? syscalls->count() : 0;
    std::int64_t const cpu_before = host.cpu_ns();
    for (auto _ : state) {
        go.post();
        /* The client's poll request is answered and the client waits to be notified. */
        if (!probe.wait(std::chrono::seconds(5),
                        [&] { return polling.load(std::memory_order_acquire); })) {
            poll_failure =
                "the client did not sleep in poll() within 5 s: " + probe.what_it_reads();
            failure = poll_failure.c_str();
            state.SkipWithError(failure);
            break;
        }
        Clock::time_point const start = Clock::now();
        bool const raised = write_command(control.get(), "usb-event\n");
        Clock::time_point const written = Clock::now();
        done.wait();
        samples.add(start, Clock::time_point(Clock::duration(woken.load())));
        write_ns.push_back(
            std::chrono::duration_cast<std::chrono::nanoseconds>(written - start).count());
        if (!raised)
            failure = "writing usb-event to .control failed";
        else if (missed_pollin.load(std::memory_order_relaxed))
            failure = "poll() returned without POLLIN";
        else if (!write_command(control.get(), "handle-events\n"))
            failure = "writing handle-events to .control failed";
        else if (polls_in(file.get()))
            failure = "POLLIN stayed after handle-events";
        if (failure) {
            state.SkipWithError(failure);
            break;
        }
    }
    std::uint64_t const syscalls_after = syscalls ? syscalls->count() : 0;
    std::int64_t const cpu_after = host.cpu_ns();
    stop.store(true, std::memory_order_release);
    go.post();
    client.join();
    if (failure)
        return;
    /* A round: the client's poll, the usb-event write, the notification, handle-events, the check.
     */
    if (syscalls && state.iterations() > 0)
        state.counters["server_syscalls_per_round"] =
            static_cast<double>(syscalls_after - syscalls_before) /
            static_cast<double>(state.iterations());
    if (cpu_before >= 0 && cpu_after >= 0 && state.iterations() > 0)
        state.counters["server_cpu_ns_per_round"] =
            static_cast<double>(cpu_after - cpu_before) / static_cast<double>(state.iterations());
    samples.publish(state);
    auto const middle = write_ns.begin() + static_cast<std::ptrdiff_t>(write_ns.size() / 2);
    std::nth_element(write_ns.begin(), middle, write_ns.end());
    state.counters["control_write_p50_ns"] = static_cast<double>(*middle);
}

void mount_and_measure(benchmark::State &state, std::vector<std::string> command) {
    int client_cpu = 0;
    int host_cpu = 0;
    if (!placement_cpus(state, state.range(0), client_cpu, host_cpu))
        return;
    {
        Fd const fuse(open("/dev/fuse", O_RDWR | O_CLOEXEC));
        if (fuse.get() < 0) {
            state.SkipWithError(error_text("cannot open /dev/fuse").c_str());
            return;
        }
    }
    Cpu_pin const pin(client_cpu);
    Mounted_host host({host_cpu}, std::move(command));
    if (!host.ok()) {
        state.SkipWithError(("mounting failed: " + host.error()).c_str());
        return;
    }
    measure(state, host, client_cpu);
    host.finish();
    if (!host.ok())
        state.SkipWithError(host.error().c_str());
}

void BM_mount_poll(benchmark::State &state) {
    mount_and_measure(state, {VFS_HOST_PATH, "--backend", "sim", "--device-delay", "0", "mount"});
}

/* The same mount with polling off: its wait blocks at once, as the floor's read does. */
void BM_mount_blocking(benchmark::State &state) {
    mount_and_measure(state, {VFS_HOST_PATH, "--backend", "sim", "--device-delay", "0", "--poll-us",
                              "0", "mount"});
}

void BM_mount_floor(benchmark::State &state) {
    mount_and_measure(state, {FUSE_FLOOR_PATH});
}

/*
 * stat() of `.control` through vfs-host's mount, with the libusb file held
 * open so that the device is plugged: the sim backend floods (`--io-flood`)
 * or raises nothing. vfs-host has two processors, one for its device thread
 * and one for its entrypoint; the client runs on a third.
 */
void BM_mount_stat(benchmark::State &state) {
    std::vector<int> const allowed = Cpu_pin::allowed();
    if (allowed.size() < 3) {
        state.SkipWithError("not enough processors for this placement");
        return;
    }
    std::size_t const half = allowed.size() / 2;
    Cpu_pin const pin(allowed[0]);
    std::vector<std::string> command{VFS_HOST_PATH, "--backend", "sim", "--device-delay", "0"};
    if (state.range(0))
        command.emplace_back("--io-flood");
    command.emplace_back("mount");
    Mounted_host host({allowed[half], allowed[half + 1]}, std::move(command));
    if (!host.ok()) {
        state.SkipWithError(("mounting failed: " + host.error()).c_str());
        return;
    }
    std::string const control = host.path(".control");
    {
        Fd const file(open(host.path("libusb").c_str(), O_RDONLY | O_CLOEXEC));
        if (file.get() < 0) {
            state.SkipWithError(error_text("opening the mounted file failed").c_str());
            return;
        }
        Latency_samples samples;
        for (auto _ : state) {
            struct stat st {};
            Latency_samples::Clock::time_point const start = Latency_samples::Clock::now();
            int const result = stat(control.c_str(), &st);
            samples.add(start, Latency_samples::Clock::now());
            if (result != 0) {
                state.SkipWithError(error_text("stat failed").c_str());
                break;
            }
        }
        samples.publish(state);
    }
    host.finish();
    if (!host.ok())
        state.SkipWithError(host.error().c_str());
}

} // namespace

BENCHMARK(BM_mount_stat)->Name("event/mount_stat")->ArgName("flood")->Arg(1)->Arg(0)->UseRealTime();
BENCHMARK(BM_mount_poll)->Name("event/mount_poll")->Apply(placements)->UseRealTime();
BENCHMARK(BM_mount_blocking)->Name("event/mount_blocking")->Apply(placements)->UseRealTime();
BENCHMARK(BM_mount_floor)->Name("event/mount_floor")->Apply(placements)->UseRealTime();
