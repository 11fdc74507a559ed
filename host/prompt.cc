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

/* The prompt's state, reached from the line editor's callback. */
struct Prompt {
    Session *session = nullptr;
    bool done = false;
};

Prompt prompt_state;

void on_line(char *line) {
    if (!line) {
        prompt_state.done = true;
        std::cout << '\n';
        return;
    }
    std::string const text(line);
    std::free(line);
    if (text.find_first_not_of(" \t") != std::string::npos)
        add_history(text.c_str());
    try {
        prompt_state.session->execute(split_command_words(text));
    } catch (Usage_error const &e) {
        std::cerr << "vfs-host: " << e.what() << std::endl;
    }
}

/* Feeds the terminal's characters to the line editor from the entrypoint's wait. */
class Terminal_reader : public Hosted::Fd_handler {
public:
    void handle_fd() override { rl_callback_read_char(); }
};

std::string history_file() {
    char const *home = std::getenv("HOME");
    return home ? std::string(home) + "/.vfs_host_history" : std::string();
}

} // namespace

int run_prompt(Session &session, Hosted::Entrypoint &ep) {
    prompt_state.session = &session;
    std::string const history = history_file();
    using_history();
    if (!history.empty())
        read_history(history.c_str());

    Terminal_reader reader;
    ep.watch_fd(STDIN_FILENO, reader);
    rl_callback_handler_install("vfs-host> ", on_line);
    while (!prompt_state.done)
        ep.wait_and_dispatch(std::chrono::milliseconds(-1));
    rl_callback_handler_remove();
    ep.unwatch_fd(STDIN_FILENO);

    if (!history.empty())
        write_history(history.c_str());
    return 0;
}
