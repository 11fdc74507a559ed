#pragma once

/*
 * Makes the process the foreground process group of its terminal (standard
 * input) for the life of the object, in a group of its own, and gives the
 * terminal back to the group that had it at the end. A program that started
 * vfs-host in its own process group and waits for it (umockdev-run, which
 * forwards a SIGINT it gets to its child) then hears no Ctrl-C of the
 * terminal: vfs-host gets each Ctrl-C once, and the wrapper does not end on
 * one. Where vfs-host leads its group already (a shell started it), is in a
 * background group, or standard input is no terminal, nothing changes.
 */
class Terminal_foreground {
public:
    Terminal_foreground();
    ~Terminal_foreground();

    Terminal_foreground(Terminal_foreground const &) = delete;
    Terminal_foreground &operator=(Terminal_foreground const &) = delete;

private:
    int _previous = -1; /* the group that had the terminal; -1: nothing was changed */
};
