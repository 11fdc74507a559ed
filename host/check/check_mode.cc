#include "check/check_mode.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits.h>
#include <optional>
#include <sstream>
#include <unistd.h>

#include <hosted/log.h>

#include "base/backends.h"
#include "base/exception_name.h"
#include "base/usage_error.h"
#include "check/check_process.h"
#include "check/checks.h"
#include "plugins/binary_interface_check.h"
#include "plugins/mounts.h"
#include "plugins/shared_library.h"

namespace {

/* The folder the report and the reproductions are written to, in the current folder. */
constexpr char const *REPORT_DIR = "vfs-host-check";

/* The most failures of one check on one file system that get a reproduction of their own. */
constexpr std::size_t MAX_REPRODUCTIONS = 20;

Check const check_table[]{
    {"consistency",
     "stat, directory, num_dirent, leaf_path, opendir, openlink, watch and open over\n"
     "generated paths agree with each other and with the listings; records read whole",
     check_consistency},
    {"handles",
     "each file opened in each mode; seek, read, write, ready, notify, sync and\n"
     "truncate answer values of their enumerations; close leaves nothing behind",
     check_handles},
    {"writes",
     "on each writable file a write read back and a truncation stat shows; in each\n"
     "folder a file created, renamed and removed, and a folder made and removed",
     check_writes},
    {"fault-sweep",
     "each allocation of create, ls, open, close and the writes failing in a run of\n"
     "its own is refused or passes; the heap and the capabilities are as before",
     check_fault_sweep},
};

/* `text` as one word of a POSIX shell. */
std::string shell_word(std::string const &text) {
    // A single-quoted shell word takes each character as it is except the quote, which has to
    // close the word, follow escaped and open it again: a'b becomes 'a'\''b'. Empty text gives '',
    // still a word.
    std::string s = "'";
    for (char c : text)
        s += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return s + "'";
}

std::string own_executable() {
    // readlink adds no NUL, so the string is made from the length it returns. Where the link
    // cannot be read, the bare name is left for the shell to find.
    char path[PATH_MAX];
    ssize_t const n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string("vfs-host");
}

/* The node's own text, `<libusb name="usb0"/>`. */
std::string node_text(Configuration::Plugin const &plugin) {
    // The type name's start lies just after the opening bracket, so one byte back takes the
    // bracket in. This reads the configuration's own text, which must still be in memory.
    return std::string(static_cast<char const *>(plugin.node.type().start) - 1, plugin.node.end());
}

/* One plug-in node's checks, run and reported. */
struct Checked {
    std::string title;
    // One tally for each chosen check, in running order; the pointers lead into the static table
    // and stay valid.
    std::vector<std::pair<Check const *, Check_tally>> tallies;
};

class Checker {
public:
    // Keeps a reference to the setup, which has to outlive the checker.
    Checker(Check_setup const &setup, std::filesystem::path report_dir)
        : _setup(setup), _report_dir(std::move(report_dir)), _host(own_executable()) {}

    /*
     * Checks the node `index` of the configuration with the checks `chosen`,
     * each in a child process of its own that loads the plug-in afresh.
     */
    Checked check(std::size_t index, std::vector<Check const *> const &chosen) {
        Configuration::Plugin const &plugin = _setup.config.plugins()[index];
        std::string const library = find_library(plugin_file(plugin.type), _setup.dirs);
        check_binary_interface(library);
        Check_limits const limits{std::chrono::seconds(_setup.request.time_limit_s),
                                  std::size_t(_setup.request.ram_quota_mib) << 20};
        Checked checked{"fs" + std::to_string(index) + " " + node_text(plugin), {}};
        for (Check const *c : chosen) {
            Check_tally tally = run_in_child(
                [&](Check_tally &t) {
                    Shared_library const loaded(library, false);
                    Vfs::File_system_factory &factory = factory_of(loaded);
                    Host_env env;
                    env.heap().ram_quota(limits.ram_quota);
                    Subject subject(plugin, library, factory, env, _setup.backend);
                    /* The plug-ins' log lines are no part of the report. */
                    Hosted::Log_capture const quiet;
                    try {
                        c->run(subject, t);
                    } catch (...) {
                        t.tried();
                        t.failed("the check ended: " + exception_name(std::current_exception()) +
                                     " was thrown " + OUTSIDE_CASES,
                                 {{}, {"ls /"}});
                    }
                    _setup.backend.shutdown();
                },
                limits);
            checked.tallies.emplace_back(c, std::move(tally));
        }
        return checked;
    }

    /* Writes the reproduction of `failure`; returns its path. */
    std::string write_reproduction(std::size_t index, Check const &c, Check_failure const &failure,
                                   unsigned number) {
        Configuration::Plugin const &plugin = _setup.config.plugins()[index];
        std::filesystem::path const path =
            std::filesystem::absolute(_report_dir / ("fs" + std::to_string(index) + "-" + c.name +
                                                     "-" + std::to_string(number) + ".vfs"));
        std::string const library_dir =
            std::filesystem::path(find_library(plugin_file(plugin.type), _setup.dirs))
                .parent_path()
                .string();
        std::string run = shell_word(_host);
        if (_setup.backend_name != default_backend())
            run += " --backend " + shell_word(_setup.backend_name);
        run += " --plugin-dir " + shell_word(library_dir);
        for (std::string const &dir : _setup.plugin_dirs)
            if (dir != library_dir)
                run += " --plugin-dir " + shell_word(dir);
        run += " --config-text " + shell_word("<vfs>" + node_text(plugin) + "</vfs>");
        for (std::string const &option : failure.reproduction.options)
            run += " " + shell_word(option);
        run += " " + shell_word(path.string());

        std::ofstream script(path);
        script << "# vfs-host check: " << c.name << " of fs" << index << " " << plugin.type << ": "
               << one_line(failure.what) << "\n# run: " << run << '\n';
        for (std::string const &line : failure.reproduction.lines)
            script << line << '\n';
        script.close();
        if (!script)
            throw std::runtime_error("cannot write " + path.string());
        return path.string();
    }

private:
    static std::string one_line(std::string text) {
        for (char &c : text)
            if (c == '\n')
                c = ' ';
        return text;
    }

    Check_setup const &_setup;
    std::filesystem::path _report_dir;
    std::string _host;
};

// Text as wide as its column or wider still gets one space, so that the next column stays apart
// from it.
std::string padded(std::string text, std::size_t width) {
    return text.size() < width ? text + std::string(width - text.size(), ' ') : text + ' ';
}

std::string right(std::string text, std::size_t width) {
    return text.size() < width ? std::string(width - text.size(), ' ') + text : text;
}

/* The folder for this run's report, emptied of an earlier run's report and reproductions. */
std::filesystem::path fresh_report_dir() {
    std::filesystem::path const dir(REPORT_DIR);
    std::filesystem::create_directories(dir);
    // Other files in the folder are kept.
    for (auto const &entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".vfs" || entry.path().filename() == "report.txt")
            std::filesystem::remove(entry.path());
    return dir;
}

} // namespace

std::span<Check const> checks() {
    return check_table;
}

int run_check(Check_setup const &setup, std::ostream &out) {
    if (setup.request.list) {
        for (Check const &c : checks()) {
            std::string summary(c.summary);
            for (std::size_t at = summary.find('\n'); at != std::string::npos;
                 at = summary.find('\n', at + 1))
                summary.insert(at + 1, std::string(14, ' '));
            out << padded(c.name, 14) << summary << '\n';
        }
        return 0;
    }
    std::vector<Check const *> chosen;
    for (Check const &c : checks())
        if (!setup.request.only || *setup.request.only == c.name)
            chosen.push_back(&c);
    if (chosen.empty())
        throw Usage_error("no check called '" + *setup.request.only +
                          "' (vfs-host check --list names them)");
    std::vector<std::size_t> nodes;
    for (std::size_t i = 0; i < setup.config.plugins().size(); ++i)
        if (!setup.request.plugin || setup.config.plugins()[i].type == *setup.request.plugin)
            nodes.push_back(i);
    if (nodes.empty())
        throw Usage_error("the configuration names no plug-in " + *setup.request.plugin);

    std::filesystem::path const dir = fresh_report_dir();
    adopt_orphans();
    take_interrupts();
    Checker checker(setup, dir);
    std::ostringstream report;
    unsigned cases = 0;
    std::size_t failures = 0;
    for (std::size_t index : nodes) {
        std::optional<Checked> interruptible;
        try {
            interruptible.emplace(checker.check(index, chosen));
        } catch (Check_interrupted const &) {
            out.flush();
            std::cerr << "vfs-host: interrupted" << std::endl;
            return 128 + SIGINT;
        }
        Checked const &checked = *interruptible;
        report << checked.title << "\n  " << padded("check", 14) << right("cases", 8)
               << right("failures", 10) << '\n';
        for (auto const &[c, tally] : checked.tallies) {
            report << "  " << padded(c->name, 14) << right(std::to_string(tally.cases()), 8)
                   << right(std::to_string(tally.failures().size()), 10)
                   << (tally.note.empty() ? "" : "  " + tally.note) << '\n';
            cases += tally.cases();
            failures += tally.failures().size();
        }
        for (auto const &[c, tally] : checked.tallies) {
            unsigned number = 0;
            for (Check_failure const &f : tally.failures()) {
                if (number == MAX_REPRODUCTIONS) {
                    report << "  ... and " << tally.failures().size() - number
                           << " more failures of " << c->name << '\n';
                    break;
                }
                std::string const script = checker.write_reproduction(index, *c, f, ++number);
                report << "FAILED " << c->name << ": " << f.what << "\n  reproduction: " << script
                       << '\n';
            }
        }
    }
    report << (failures ? "vfs-host check: " + std::to_string(failures) + " failures in " +
                              std::to_string(cases) + " cases"
                        : "vfs-host check: all " + std::to_string(cases) + " cases passed")
           << '\n';
    std::filesystem::path const report_path = dir / "report.txt";
    std::ofstream file(report_path);
    file << report.str();
    file.close();
    out << report.str();
    if (!file)
        throw std::runtime_error("cannot write " + report_path.string());
    out << "report: " << report_path.string() << '\n';
    return failures ? 1 : 0;
}
