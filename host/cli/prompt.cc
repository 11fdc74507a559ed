#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <editline/readline.h>
#include <exception>
#include <iostream>
#include <string>
#include <unistd.h>

#include "base/stop_signals.h"
#include "base/usage_error.h"
#include "cli/history_file.h"
#include "cli/prompt_completion.h"
#include "cli/script_runner.h"
#include "cli/terminal_foreground.h"
#include "cli/terminal_stop.h"
#include "commands/command_words.h"
#include "plugins/serve_until_readable.h"

namespace {

/*
 * What the line editor's hooks need while run_prompt runs. The hooks take
 * no context, so this is the one place that holds it.
 */
struct Prompt_state {
    Session &session;
    Hosted::Entrypoint &ep;
    bool interrupted = false;         /* Ctrl-C came while a line was typed */
    std::exception_ptr failure;       /* what the entrypoint's service threw meanwhile */
    std::vector<std::string> matches; /* of the completion under way */
    std::size_t next_match = 0;       /* the one the editor asks for next */
};

Prompt_state *state = nullptr;

/*
 * The line editor's way of reading a key: the entrypoint is served until the
 * terminal is readable, so one thread serves both. Nothing may be thrown
 * through the editor: Ctrl-C, and anything else thrown, end the line as if
 * at the end of input and are looked at once the editor has returned.
 */
int serving_getc(FILE *) {
    try {
        serve_until_readable(state->ep, STDIN_FILENO);
    } catch (Stop_signals::Stopped const &) {
        state->interrupted = true;
        return EOF;
    } catch (...) {
        state->failure = std::current_exception();
        return EOF;
    }
    unsigned char c;
    return ::read(STDIN_FILENO, &c, 1) == 1 ? c : EOF;
}

/* The editor asks for the matches one by one (`first` is 0 at the first), each in memory it
 * frees. */
char *next_match(char const *, int first) {
    if (first == 0)
        state->next_match = 0;
    std::size_t const i = state->next_match++;
    return i < state->matches.size() ? strdup(state->matches[i].c_str()) : nullptr;
}

/* Completes the word from `start` to `end` of the line; see completions(). */
char **complete(char const *word, int start, int) {
    rl_attempted_completion_over = 1; /* no completion from the host's file system */
    try {
        state->matches =
            completions(state->session,
                        std::string_view(rl_line_buffer, static_cast<std::size_t>(start)), word);
    } catch (...) {
        state->matches.clear();
    }
    /* A folder is completed without the space that ends a word. */
    rl_completion_append_character =
        state->matches.size() == 1 && state->matches[0].ends_with('/') ? '\0' : ' ';
    return state->matches.empty() ? nullptr : rl_completion_matches(word, next_match);
}

/* The history, kept to MAX_HISTORY_LINES, and its file, each line appended as it is kept. */
class History {
public:
    History() : _file(history_file_path()) {
        using_history();
        stifle_history(MAX_HISTORY_LINES);
        _file.load();
    }

    /*
     * Keeps `typed` without its trailing blanks (a completion leaves a
     * space), unless it is blank, begins with a space (a line meant to stay
     * out of the history) or equals the line kept before it, as bash does
     * with HISTCONTROL=ignoreboth.
     */
    void add(std::string const &typed) {
        std::string const line = typed.substr(0, typed.find_last_not_of(" \t") + 1);
        if (line.empty() || line.starts_with(' '))
            return;
        HIST_ENTRY const *const last = history_get(history_base + history_length - 1);
        if (last && last->line && line == last->line)
            return;
        add_history(line.c_str());
        _file.append(line);
    }

private:
    History_file _file;
};

/* The commands of a typed line, in order; false once one ends the run. A usage error ends the line.
 */
bool run_commands(Session &session, std::string const &line) {
    for (Command_text const &command : split_commands(line))
        if (!session.execute(split_command_words(command.text), Place::PROMPT))
            return false;
    return true;
}

} // namespace

int run_prompt(Session &session, Hosted::Entrypoint &ep) {
    /* Ctrl-C reaches vfs-host alone, once, also under a wrapper such as umockdev-run. */
    Terminal_foreground const foreground;
    Terminal_stop stop(ep);
    Prompt_state prompt{session, ep, false, nullptr, {}, 0};
    state = &prompt;
    rl_getc_function = serving_getc;
    rl_attempted_completion_function = complete;
    rl_catch_signals = 0; /* SIGINT is read through the entrypoint */
    History history;

    for (;;) {
        prompt.interrupted = false;
        /* The file system in use, once `use` has chosen one: "vfs-host fs1> ". */
        std::string const chosen = session.chosen_file_system();
        /* Ctrl-Z while the editor holds the terminal is the editor's to hand it back for. */
        stop.reading(true);
        char *const line =
            readline(("vfs-host" + (chosen.empty() ? "" : " " + chosen) + "> ").c_str());
        stop.reading(false);
        std::string const text = line ? line : "";
        std::free(line);
        if (prompt.failure)
            std::rethrow_exception(prompt.failure);
        if (prompt.interrupted) {
            std::cout << "^C" << std::endl;
            continue;
        }
        if (!line) {
            std::cout << '\n'; /* the end of input left the cursor behind the prompt */
            break;
        }
        history.add(text);
        try {
            if (!run_commands(session, text))
                break;
        } catch (Usage_error const &e) {
            std::cerr << "vfs-host: " << e.what() << std::endl;
        } catch (Stop_signals::Stopped const &) {
            /* On a line of its own: the terminal may have echoed ^C. */
            std::cout << "\ninterrupted" << std::endl;
        }
    }
    state = nullptr;
    return 0;
}
