#include "cli/terminal_foreground.h"

#include <csignal>
#include <unistd.h>

namespace {

/*
 * Sets the terminal's foreground group. A process outside the foreground
 * group that does so gets SIGTTOU, which would stop it: ignored meanwhile.
 */
bool set_foreground(pid_t group) {
    struct sigaction ignore {};
    struct sigaction before {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGTTOU, &ignore, &before);
    bool const done = tcsetpgrp(STDIN_FILENO, group) == 0;
    sigaction(SIGTTOU, &before, nullptr);
    return done;
}

} // namespace

Terminal_foreground::Terminal_foreground() {
    /*
     * Only a process in the foreground group that another process leads (the
     * wrapper's group it was started in) changes anything: a group of its
     * own, then the terminal.
     */
    pid_t const foreground = tcgetpgrp(STDIN_FILENO);
    if (foreground < 0 || foreground != getpgrp() || getpid() == getpgrp())
        return;
    if (setpgid(0, 0) == 0 && set_foreground(getpgrp()))
        _previous = foreground;
}

Terminal_foreground::~Terminal_foreground() {
    if (_previous >= 0)
        set_foreground(_previous);
}
