#include <cstdio>
#include <cstdlib>
#include <editline/readline.h>
#include <iostream>
#include <string>
#include <unistd.h>

#include "command_words.h"
#include "script_runner.h"
#include "usage_error.h"

namespace {

/*
 * The entrypoint the line editor serves while it waits for a key. The
 * editor's character hook takes no context, so this is the one place that
 * holds it, set for the duration of run_prompt.
 */
Hosted::Entrypoint *serving_ep = nullptr;

/* Notes that the terminal has a character for the editor. */
class Terminal_ready : public Hosted::Fd_handler {
public:
    void handle_fd() override { ready = true; }

    bool ready = false;
};

/*
 * The line editor's way of reading a character: the entrypoint dispatches
 * signals until the terminal is readable, so one thread serves both.
 */
int serving_getc(FILE *) {
    Terminal_ready terminal;
    serving_ep->watch_fd(STDIN_FILENO, terminal);
    while (!terminal.ready)
        serving_ep->wait_and_dispatch(std::chrono::milliseconds(-1));
    serving_ep->unwatch_fd(STDIN_FILENO);
    unsigned char c;
    return ::read(STDIN_FILENO, &c, 1) == 1 ? c : EOF;
}

std::string history_file() {
    char const *home = std::getenv("HOME");
    return home ? std::string(home) + "/.vfs_host_history" : std::string();
}

} // namespace

int run_prompt(Session &session, Hosted::Entrypoint &ep) {
    serving_ep = &ep;
    rl_getc_function = serving_getc;
    std::string const history = history_file();
    using_history();
    if (!history.empty())
        read_history(history.c_str());

    while (char *line = readline("vfs-host> ")) {
        std::string const text(line);
        std::free(line);
        if (text.find_first_not_of(" \t") != std::string::npos)
            add_history(text.c_str());
        try {
            session.execute(split_command_words(text));
        } catch (Usage_error const &e) {
            std::cerr << "vfs-host: " << e.what() << std::endl;
        }
    }
    std::cout << '\n';

    if (!history.empty())
        write_history(history.c_str());
    serving_ep = nullptr;
    return 0;
}
