#include "check/check_process.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "check/tally_channel.h"
#include "plugins/shared_library.h"

namespace {

using Clock = std::chrono::steady_clock;

/* Set by SIGINT, which only the wait for a child lets through. */
volatile std::sig_atomic_t interrupted = 0;

/* Whether take_interrupts() made SIGINT the wait's alone. */
bool interrupts_taken = false;

/* The signal set of SIGINT alone. */
sigset_t sigint_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    return set;
}

void note_interrupt(int) {
    interrupted = 1;
}

/*
 * A seccomp filter that ends the process (SIGSYS) at fork, vfork and every
 * clone that makes a process: only a thread (CLONE_THREAD) passes. clone3
 * hides its flags in memory the filter cannot read: it answers ENOSYS, and
 * the C library makes its threads with clone instead.
 */
bool refuse_new_processes() {
    constexpr unsigned ARCH = offsetof(seccomp_data, arch);
    constexpr unsigned NR = offsetof(seccomp_data, nr);
    /* The low word of the first argument, where CLONE_THREAD lies. */
    constexpr unsigned FLAGS = offsetof(seccomp_data, args[0]);
#if defined(__x86_64__)
    constexpr unsigned THIS_ARCH = AUDIT_ARCH_X86_64;
    constexpr unsigned FORK = __NR_fork, VFORK = __NR_vfork;
#elif defined(__aarch64__)
    constexpr unsigned THIS_ARCH = AUDIT_ARCH_AARCH64;
    constexpr unsigned FORK = ~0u, VFORK = ~0u; /* no such calls: clone makes processes there */
#endif
    /* Numbers of this bit and above belong to the x32 calls on x86-64: none is needed. */
    constexpr unsigned X32 = 0x40000000;
    /* The jumps are relative: to the three returns at the end (11 ENOSYS, 12 allow, 13 kill). */
    sock_filter const filter[] = {
        /* 0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ARCH),
        /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, THIS_ARCH, 1, 0),
        /* 2 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        /* 3 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, NR),
        /* 4 */ BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, X32, 8, 0),
        /* 5 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FORK, 7, 0),
        /* 6 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, VFORK, 6, 0),
        /* 7 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 3, 0),
        /* 8 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 3),
        /* 9 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, FLAGS),
        /* 10 */ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 1, 2),
        /* 11 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        /* 12 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        /* 13 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    };
    sock_fprog const program{static_cast<unsigned short>(std::size(filter)),
                             const_cast<sock_filter *>(filter)};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

/* The child's world, set before the check runs; on failure the child ends with status 127. */
void enter_child(int parent) {
    /* Ends with vfs-host, also when vfs-host died before this line. */
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
        _exit(127);
    setpgid(0, 0);
    rlimit const no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    int const null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(null, STDOUT_FILENO) < 0 ||
        dup2(null, STDERR_FILENO) < 0)
        _exit(127);
    close(null);
    std::signal(SIGPIPE, SIG_IGN);
    if (interrupts_taken) {
        std::signal(SIGINT, SIG_DFL);
        sigset_t const sigint = sigint_set();
        sigprocmask(SIG_UNBLOCK, &sigint, nullptr);
    }
    if (!refuse_new_processes())
        _exit(127);
}

/* "SIGSEGV (Segmentation fault)". */
std::string signal_text(int signal) {
    char const *const abbreviation = sigabbrev_np(signal);
    std::string const name =
        abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
    return name + " (" + strsignal(signal) + ")";
}

/* What ended a child before its check returned, from its wait status (none: the time limit). */
std::string cause_of(std::optional<int> status, bool forked, std::chrono::seconds limit) {
    if (forked || (status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGSYS))
        return "the plug-in started a process (fork, vfork or clone), which check refuses: the "
               "process was killed";
    if (!status)
        return "no answer within " + std::to_string(limit.count()) +
               " s (the time limit): the process was killed";
    if (WIFSIGNALED(*status))
        return "the process was killed by " + signal_text(WTERMSIG(*status));
    if (WEXITSTATUS(*status) == 127)
        return "the process could not be set up for the check (exit status 127)";
    return "the process ended with exit status " + std::to_string(WEXITSTATUS(*status)) +
           " (an exit or _exit in the plug-in)";
}

/* The children vfs-host has now: those of its checks' children that they left behind. */
std::vector<pid_t> children() {
    std::ifstream list("/proc/self/task/" + std::to_string(gettid()) + "/children");
    std::vector<pid_t> pids;
    for (pid_t pid; list >> pid;)
        pids.push_back(pid);
    return pids;
}

/* Kills and reaps the group `group` and every child vfs-host has, until none is left. */
void end_everything(pid_t group) {
    kill(-group, SIGKILL);
    /* Each round kills what a process killed in the last one left behind; a fork is refused. */
    for (unsigned round = 0; round < 1000; ++round) {
        std::vector<pid_t> const left = children();
        if (left.empty())
            return;
        for (pid_t pid : left)
            kill(pid, SIGKILL);
        for (pid_t pid : left)
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
    }
}

/* The child's wait status once it has ended, if it ends by `deadline`. */
std::optional<int> ended_by(pid_t pid, Clock::time_point deadline) {
    for (;;) {
        int status = 0;
        pid_t const r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        if (r < 0 && errno != EINTR)
            return 0;
        if (Clock::now() >= deadline)
            return std::nullopt;
        usleep(10000);
    }
}

} // namespace

void adopt_orphans() {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

void take_interrupts() {
    struct sigaction action {};
    action.sa_handler = note_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigset_t const sigint = sigint_set();
    sigprocmask(SIG_BLOCK, &sigint, nullptr);
    interrupts_taken = true;
}

Check_tally run_in_child(std::function<void(Check_tally &)> const &check,
                         Check_limits const &limits) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
    pid_t const parent = getpid();
    pid_t const pid = fork();
    if (pid < 0)
        throw std::runtime_error(std::string("cannot start a check: ") + std::strerror(errno));
    if (pid == 0) {
        close(fds[0]);
        enter_child(parent);
        Tally_writer writer(fds[1]);
        Check_tally tally(writer.observer());
        try {
            check(tally);
            writer.done(tally.note);
        } catch (Load_error const &e) {
            writer.load_error(e.what());
        }
        _exit(0);
    }
    close(fds[1]);
    /* Also here: the child's own call may come after the first kill of its group. */
    setpgid(pid, pid);

    /* The wait lets SIGINT through where take_interrupts() blocked it, and nothing else. */
    sigset_t waiting;
    sigprocmask(SIG_BLOCK, nullptr, &waiting);
    if (interrupts_taken)
        sigdelset(&waiting, SIGINT);

    Tally_reader reader;
    bool garbled = false;
    std::optional<int> status;
    auto deadline = Clock::now() + limits.time_limit;
    for (bool open = true; open;) {
        auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fds[0], POLLIN, 0};
        timespec const wait{static_cast<time_t>(left.count() / 1000),
                            static_cast<long>(left.count() % 1000 * 1000000)};
        int const ready = left.count() > 0 ? ppoll(&p, 1, &wait, &waiting) : 0;
        if (interrupted) {
            close(fds[0]);
            end_everything(pid);
            throw Check_interrupted{};
        }
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buffer[65536];
        ssize_t const n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        open = n > 0;
        std::size_t const steps = reader.steps();
        if (open && !reader.take(buffer, static_cast<std::size_t>(n))) {
            garbled = true;
            open = false;
        }
        if (reader.steps() != steps)
            deadline = Clock::now() + limits.time_limit;
        if (reader.forked() || reader.load_error())
            break;
    }
    close(fds[0]);
    if (!reader.forked())
        status = ended_by(pid, deadline);
    /* The child too, if it still runs: it is one of vfs-host's children. */
    end_everything(pid);

    if (reader.load_error())
        throw Load_error(*reader.load_error());
    Check_tally &tally = reader.tally();
    bool const clean =
        reader.done() && !garbled && status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    if (!clean) {
        std::optional<Check_failure> const &running = reader.running();
        std::string const where = running ? running->what : "loading the plug-in";
        std::string const cause =
            garbled ? "the process wrote over the check's report to vfs-host"
            : reader.done() && !reader.forked()
                ? "after the check, " + cause_of(status, false, limits.time_limit)
                : cause_of(status, reader.forked(), limits.time_limit);
        tally.failed(where + ": " + cause, running ? running->reproduction : Reproduction{});
    }
    return std::move(tally);
}
