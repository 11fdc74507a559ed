#pragma once

#include <hosted/entrypoint.h>

/*
 * Ctrl-Z while the line editor reads a key (SIGTSTP): the terminal is
 * handed back in the mode the editor found it in and the process stops, as
 * the shell expects; once continued (fg), the editor takes the terminal
 * again and draws the prompt and the line anew. Without this the process
 * stops in the editor's mode, the shell puts the terminal back to its own,
 * and after fg the prompt is not drawn and each key is echoed twice.
 *
 * The signal is caught only while `reading` is set (the editor holds the
 * terminal); otherwise it stops the process at once, as it would anyway. The
 * handler only notes the signal in a pipe that the entrypoint's wait
 * watches: the stop happens there, on the entrypoint's thread, at the
 * editor's next wait for a key (or, where the editor returned meanwhile, at
 * the next wait of any kind). One object at a time; it watches the pipe for
 * its life.
 */
class Terminal_stop : public Hosted::Fd_handler {
public:
    explicit Terminal_stop(Hosted::Entrypoint &ep);
    ~Terminal_stop() override;

    Terminal_stop(Terminal_stop const &) = delete;
    Terminal_stop &operator=(Terminal_stop const &) = delete;

    /* Whether the editor holds the terminal; the signal is caught meanwhile. */
    void reading(bool on);

    /* Hosted::Fd_handler */
    void handle_fd() override;

private:
    Hosted::Entrypoint &_ep;
    int _pipe[2] = {-1, -1};
    bool _reading = false;
};
