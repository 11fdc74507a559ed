#include "cli/terminal_stop.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <editline/readline.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

/* Where the handler notes a SIGTSTP; -1 while no Terminal_stop is there. Read on any thread. */
std::atomic<int> noted{-1};

void note_stop(int) {
    int const saved = errno;
    char const byte = 0;
    [[maybe_unused]] ssize_t const n = ::write(noted.load(std::memory_order_relaxed), &byte, 1);
    errno = saved;
}

void handle_stop(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTSTP, &action, nullptr);
}

} // namespace

Terminal_stop::Terminal_stop(Hosted::Entrypoint &ep) : _ep(ep) {
    if (::pipe2(_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    noted = _pipe[1];
    _ep.watch_fd(_pipe[0], *this);
}

Terminal_stop::~Terminal_stop() {
    if (_pipe[0] < 0)
        return;
    reading(false);
    _ep.unwatch_fd(_pipe[0]);
    noted = -1;
    ::close(_pipe[0]);
    ::close(_pipe[1]);
}

void Terminal_stop::reading(bool on) {
    if (_pipe[0] < 0 || on == _reading)
        return;
    _reading = on;
    handle_stop(on ? note_stop : SIG_DFL);
}

void Terminal_stop::handle_fd() {
    char bytes[64];
    while (::read(_pipe[0], bytes, sizeof bytes) > 0) {
    }
    /* A stop noted just before the editor returned is not lost: it stops the process now. */
    bool const editing = _reading;
    if (editing)
        rl_deprep_terminal();
    handle_stop(SIG_DFL);
    /* Stops here, as the shell expects of SIGTSTP, until SIGCONT (fg). */
    ::raise(SIGTSTP);
    if (!editing)
        return;
    handle_stop(note_stop);
    rl_prep_terminal(1);
    rl_forced_update_display();
}
