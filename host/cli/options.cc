#include "cli/options.h"

#include <getopt.h>

#include "base/usage_error.h"
#include "modes/demo.h"

namespace {

using Mode = Options::Mode;

/* getopt_long's code of row `index` of the table: its letter, or past every letter. */
int code_of(std::span<Option const> table, std::size_t index) {
    return table[index].letter ? table[index].letter : 256 + static_cast<int>(index);
}

/* The row whose getopt_long code is `code`; table.size() where there is none. */
std::size_t row_of(std::span<Option const> table, int code) {
    for (std::size_t i = 0; i < table.size(); ++i)
        if (code_of(table, i) == code)
            return i;
    return table.size();
}

/* getopt_long's arrays for `table`: the long options, the short ones as a string. */
struct Getopt_arrays {
    std::vector<std::string> names; /* what `longs` point into */
    std::vector<option> longs;
    std::string shorts = ":"; /* a missing value returns ':' */

    explicit Getopt_arrays(std::span<Option const> table) {
        names.reserve(table.size());
        for (std::size_t i = 0; i < table.size(); ++i) {
            Option const &o = table[i];
            int const has_value = o.argument.empty() ? no_argument : required_argument;
            if (!o.name.empty()) {
                names.emplace_back(o.name);
                longs.push_back({names.back().c_str(), has_value, nullptr, code_of(table, i)});
            }
            if (o.letter)
                shorts += std::string(1, o.letter) + (o.argument.empty() ? "" : ":");
        }
        longs.push_back({nullptr, 0, nullptr, 0});
    }
};

/*
 * Why getopt_long refused an option: `code` is its optopt, 0 for a long option
 * it does not know (`word`, the last word it read, is that option), the code
 * of a long option given a value it takes none of, or an unknown short one.
 */
std::string refusal(std::span<Option const> table, std::string_view word, int code) {
    std::size_t const row = row_of(table, code);
    if (code != 0 && row < table.size() && !table[row].name.empty())
        return "--" + std::string(table[row].name) + " takes no value";
    if (code != 0)
        return "unknown option '-" + std::string(1, static_cast<char>(code)) + "'";
    std::string_view const name = word.substr(2, word.find('=') - 2);
    std::string matches;
    for (Option const &o : table)
        if (!o.name.empty() && o.name.substr(0, name.size()) == name)
            matches += (matches.empty() ? "--" : ", --") + std::string(o.name);
    if (!name.empty() && matches.find(',') != std::string::npos)
        return "option '--" + std::string(name) + "' is ambiguous (" + matches + ")";
    return "unknown option '" + std::string(word) + "'";
}

/* The mode the words that are no options name, with its argument taken. */
void take_positional(Options &o, std::vector<std::string> const &positional) {
    std::span<Mode_entry const> const modes = mode_table();
    Mode_entry const *mode = &modes.front(); /* the script mode, which has no word */
    for (Mode_entry const &m : modes)
        if (!m.word.empty() && !positional.empty() && positional[0] == m.word)
            mode = &m;
    std::size_t const first = mode->word.empty() ? 0 : 1;
    std::size_t const given = positional.size() - first;
    bool const optional = mode->argument.starts_with('[');
    std::string_view const argument =
        optional ? mode->argument.substr(1, mode->argument.size() - 2) : mode->argument;
    std::string const word(mode->word);
    if (argument.ends_with("...]")) {
        std::string_view const first_argument = argument.substr(0, argument.find(' '));
        if (given == 0)
            throw Usage_error(word + " takes a " + std::string(first_argument));
        if (!o.commands.empty())
            throw Usage_error(std::string(mode->with_commands));
        o.mode = mode->mode;
        for (std::size_t i = first; i < positional.size(); ++i)
            mode->take(o, positional[i]);
        return;
    }
    if (argument.empty() && given > 0)
        throw Usage_error(word + " takes no further argument");
    if (!argument.empty() && !optional && given != 1)
        throw Usage_error(word + " takes one " + std::string(argument));
    if (optional && given > 1)
        throw Usage_error(word.empty()
                              ? "more than one " + std::string(argument) + " given"
                              : word + " takes one " + std::string(argument) + " at the most");
    /* -e is the script mode's input, in place of a SCRIPT. */
    if (!o.commands.empty() && (mode->mode != Mode::SCRIPT || given > 0))
        throw Usage_error(std::string(mode->with_commands));
    o.mode = mode->mode;
    if (given > 0)
        mode->take(o, positional[first]);
}

/* An option given with a backend of the other kind of device; "" where it may be. */
std::string device_refusal(Option const &option, std::string const &backend) {
    Backend_entry const *const entry = known_backend(backend);
    if (!entry)
        return {};
    if (option.device == Device::SIMULATED && entry->real_device)
        return option.spelled() + " drives the simulated device: the " + backend +
               " backend's is real";
    if (option.device == Device::REAL && !entry->real_device) {
        std::string real;
        for (Backend_entry const &b : known_backends())
            if (b.real_device && real.empty())
                real = b.name;
        return option.spelled() + " picks a real device: it needs --backend " + real;
    }
    return {};
}

/*
 * The rhythm of the simulated device has an interval and a count of events,
 * neither 0: both are given or neither, but in the demo, which has a rhythm
 * of its own that fills in what is left out.
 */
void take_rhythm(Options &o, bool interval, bool events) {
    /* 0 would mean no rhythm, which the demo would fill in: neither means what it says. */
    if (interval && o.backend_settings.io_interval.count() == 0)
        throw Usage_error("--io-interval 0: an interval is at least 1 ms");
    if (events && o.backend_settings.io_events == 0)
        throw Usage_error("--io-events 0: a rhythm raises at least 1 event");
    if (o.mode != Mode::DEMO && interval != events)
        throw Usage_error(events ? "--io-events needs --io-interval: the rhythm has both"
                                 : "--io-interval needs --io-events: the rhythm has both");
    Backend_entry const *const entry = known_backend(o.backend);
    if (o.mode == Mode::DEMO && entry && !entry->real_device)
        demo_settings(o.backend_settings);
}

} // namespace

std::string Option::spelled() const {
    return name.empty() ? std::string("-") + letter : "--" + std::string(name);
}

Options parse_options(int argc, char const *const *argv, std::span<Option const> table) {
    Options o;
    std::vector<bool> given(table.size());
    Getopt_arrays const arrays(table);
    /* getopt_long permutes the array of words, never the words themselves. */
    std::vector<char *> words;
    for (int i = 0; i < argc; ++i)
        words.push_back(const_cast<char *>(argv[i]));
    words.push_back(nullptr);

    optind = 0; /* a fresh scan, also when parse_options ran before */
    opterr = 0; /* the messages are ours */
    for (;;) {
        int const code =
            getopt_long(argc, words.data(), arrays.shorts.c_str(), arrays.longs.data(), nullptr);
        if (code == -1)
            break;
        std::size_t const row = row_of(table, code == ':' ? optopt : code);
        if (code == ':')
            throw Usage_error(table[row].spelled() + " needs a value");
        if (row == table.size())
            throw Usage_error(refusal(table, words[optind - 1], optopt));
        table[row].take(o, table[row].spelled(), optarg);
        given[row] = true;
        if (o.mode == Mode::HELP || o.mode == Mode::VERSION)
            return o;
    }

    if (o.config_file && o.config_text)
        throw Usage_error("--config and --config-text exclude each other");
    take_positional(o, std::vector<std::string>(words.begin() + optind, words.end() - 1));
    /* The control mode talks to a running mount: no option of a run reaches it. */
    for (std::size_t i = 0; i < table.size(); ++i)
        if (given[i] && o.mode == Mode::CONTROL)
            throw Usage_error(table[i].spelled() +
                              " takes no effect in control, which loads no plug-in and no backend");
    for (std::size_t i = 0; i < table.size(); ++i)
        if (std::string const why = given[i] ? device_refusal(table[i], o.backend) : "";
            !why.empty())
            throw Usage_error(why);
    if (o.mode == Mode::DEMO && !known_backend(o.backend))
        throw Usage_error("the demo runs on the " + backend_names(" or the ") + " backend, not " +
                          o.backend);
    for (std::size_t i = 0; i < table.size(); ++i)
        if (given[i] && !(table[i].modes & mode_bit(o.mode)))
            throw Usage_error(std::string(table[i].outside));
    auto const given_named = [&](std::string_view name) {
        for (std::size_t i = 0; i < table.size(); ++i)
            if (table[i].name == name)
                return static_cast<bool>(given[i]);
        return false;
    };
    take_rhythm(o, given_named("io-interval"), given_named("io-events"));
    return o;
}
