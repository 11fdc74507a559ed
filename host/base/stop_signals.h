#pragma once

#include <csignal>
#include <functional>
#include <initializer_list>

#include <hosted/entrypoint.h>

/*
 * Signals that stop what runs (SIGINT, SIGTERM and SIGHUP, the terminal
 * closed, or those given) as a descriptor of the entrypoint's wait: blocked
 * for the life of the object (threads started meanwhile inherit the mask),
 * so that none can end the process while a mode serves; one that arrives is
 * recorded as a request to stop. While `interrupting` is set, a request also
 * throws Stop_signals::Stopped from the wait that served it, so that a wait
 * that would not return by itself (an open waiting for its device) ends. A
 * hook set with `on_request` is called at each request, in the wait that
 * served it, and may throw to end that wait in its own way. Throws
 * std::system_error when no signalfd can be made.
 */
class Stop_signals : public Hosted::Fd_handler {
public:
    explicit Stop_signals(Hosted::Entrypoint &ep,
                          std::initializer_list<int> signals = {SIGINT, SIGTERM, SIGHUP});
    ~Stop_signals() override;

    Stop_signals(Stop_signals const &) = delete;
    Stop_signals &operator=(Stop_signals const &) = delete;

    struct Stopped {};

    bool requested() const { return _requested; }

    void interrupting(bool on) { _interrupting = on; }

    void on_request(std::function<void()> hook) { _hook = std::move(hook); }

    /* Hosted::Fd_handler */
    void handle_fd() override;

private:
    /* Reads every signal queued; whether there was one. */
    bool _drain();

    Hosted::Entrypoint &_ep;
    sigset_t _signals;
    sigset_t _previous;
    int _fd;
    bool _requested = false;
    bool _interrupting = false;
    std::function<void()> _hook;
};
