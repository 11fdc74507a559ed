/*
 * Spawns a program with its standard streams redirected and collects what it prints. The
 * constructors make the pipes and start the child. The waits and `finish` then share one step,
 * `_read_some`, which appends to `_out` and `_err` and sets a descriptor to -1 when its stream
 * ends, so callers know that no more will come. `_reap`, reached from `finish` or the destructor,
 * collects the exit status and resets `_pid`.
 */
#include <cerrno>
#include <csignal>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <child_process.h>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(int error, char const *what) {
    throw std::system_error(error, std::generic_category(), what);
}

void close_fd(int &fd) {
    if (fd >= 0)
        close(fd);
    fd = -1;
}

} // namespace

Child_process::Child_process(std::string const &program, std::vector<std::string> const &args) {
    _start(program, args, nullptr);
}

Child_process::Child_process(std::string const &program, std::vector<std::string> const &args,
                             std::string const &input) {
    _start(program, args, &input);
}

void Child_process::_start(std::string const &program, std::vector<std::string> const &args,
                           std::string const *input) {
    int out[2];
    int err[2] = {-1, -1};
    int in[2] = {-1, -1};
    // O_CLOEXEC keeps these descriptors out of the child, which gets only the dup2 copies. A child
    // holding the write end of its own input pipe would never see that input end.
    if (pipe2(out, O_CLOEXEC) != 0)
        fail(errno, "pipe2");
    if (pipe2(err, O_CLOEXEC) != 0 || (input && pipe2(in, O_CLOEXEC) != 0)) {
        int const e = errno;
        for (int fd : {out[0], out[1], err[0], err[1]})
            if (fd >= 0)
                close(fd);
        fail(e, "pipe2");
    }

    /*
     * Written before the child starts, while the pipe has a reader: far less
     * than a pipe holds, so the write does not wait.
     */
    if (input && write(in[1], input->data(), input->size()) != ssize_t(input->size())) {
        int const e = errno;
        for (int fd : {out[0], out[1], err[0], err[1], in[0], in[1]})
            close(fd);
        fail(e, "write");
    }

    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    // These pointers lead into `words`, so they are taken once it is complete, and it must outlive
    // the spawn.
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input)
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    int const spawned =
        posix_spawn(&_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);

    // The child has its own copies by now. With a write end still open here, reading would never
    // reach the end of the stream.
    close(out[1]);
    close(err[1]);
    close_fd(in[0]);
    _out_fd = out[0];
    _err_fd = err[0];
    _in_fd = in[1];
    // `posix_spawn` returns the error number itself. The destructor does not run when a
    // constructor throws, so the descriptors are closed here.
    if (spawned != 0) {
        close_fd(_out_fd);
        close_fd(_err_fd);
        close_fd(_in_fd);
        _pid = -1;
        fail(spawned, "posix_spawn");
    }
}

Child_process::~Child_process() {
    if (_pid > 0) {
        kill(_pid, SIGKILL);
        _reap();
    }
    close_fd(_out_fd);
    close_fd(_err_fd);
    close_fd(_in_fd);
}

bool Child_process::_read_some(std::chrono::milliseconds wait) {
    pollfd fds[2];
    int *const owners[2] = {&_out_fd, &_err_fd};
    std::string *const sinks[2] = {&_out, &_err};
    nfds_t n = 0;
    // Open streams are packed to the front of `fds`, and `index` leads back to the stream: once
    // standard output has ended, slot 0 is standard error and index[0] is 1.
    int index[2];
    for (int i = 0; i < 2; ++i)
        if (*owners[i] >= 0) {
            fds[n] = {*owners[i], POLLIN, 0};
            index[n++] = i;
        }
    if (n == 0)
        return false;
    // An interrupted poll leaves `revents` at 0, so nothing is read and the caller goes on with
    // the time it has left.
    if (poll(fds, n, static_cast<int>(wait.count())) < 0 && errno != EINTR)
        fail(errno, "poll");
    for (nfds_t k = 0; k < n; ++k) {
        if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        char buffer[4096];
        // A hang-up can come with data still in the pipe, so the stream ends only when a read
        // gives 0 bytes or fails for good.
        ssize_t const got = read(fds[k].fd, buffer, sizeof(buffer));
        if (got > 0)
            sinks[index[k]]->append(buffer, static_cast<std::size_t>(got));
        else if (got == 0 || errno != EINTR)
            close_fd(*owners[index[k]]);
    }
    return _out_fd >= 0 || _err_fd >= 0;
}

// `fd` refers to the member, so a close in `_read_some` shows here. The text is sought first:
// output that came just before the stream ended still counts.
bool Child_process::_await(std::string const &stream, int const &fd, std::string_view text,
                           std::chrono::milliseconds limit) {
    auto const deadline = Clock::now() + limit;
    while (stream.find(text) == std::string::npos) {
        // Rounded up: 0.3 ms left gives a wait of 1 ms, where 0 would end the wait early.
        auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || fd < 0)
            return false;
        _read_some(left);
    }
    return true;
}

bool Child_process::await_stderr(std::string_view text, std::chrono::milliseconds limit) {
    return _await(_err, _err_fd, text, limit);
}

bool Child_process::await_stdout(std::string_view text, std::chrono::milliseconds limit) {
    return _await(_out, _out_fd, text, limit);
}

void Child_process::end_input() {
    close_fd(_in_fd);
}

void Child_process::signal(int signal) {
    kill(_pid, signal);
}

Child_process::Outcome Child_process::finish(std::chrono::milliseconds limit) {
    end_input();
    auto const deadline = Clock::now() + limit;
    for (;;) {
        auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            kill(_pid, SIGKILL);
            break;
        }
        if (!_read_some(left))
            break;
    }
    return _reap();
}

Child_process::Outcome Child_process::_reap() {
    int status = 0;
    while (waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A reaped process number may be used again, so the destructor must not find it here.
    _pid = -1;
    close_fd(_out_fd);
    close_fd(_err_fd);
    if (WIFEXITED(status))
        return {true, WEXITSTATUS(status), _out, _err};
    return {false, WTERMSIG(status), _out, _err};
}
