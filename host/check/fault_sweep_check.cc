#include <orbeln/exception.h>

#include "base/exception_name.h"
#include "base/text_format.h"
#include "check/checks.h"
#include "check/enumerations.h"

namespace {

/* The most files of the root a run opens. */
constexpr unsigned MAX_FILES = 16;

/* No run of create, ls, opens and closes makes this many allocations. */
constexpr unsigned MAX_ALLOCATIONS = 100000;

struct Fault_kind {
    Hosted::Fault fault;
    char const *word; /* as fail-alloc takes it */
    char const *exception;
};

constexpr Fault_kind kinds[]{{Hosted::Fault::OUT_OF_RAM, "ram", "Orbeln::Out_of_ram"},
                             {Hosted::Fault::OUT_OF_CAPS, "caps", "Orbeln::Out_of_caps"}};

/* One operation of a run, as the script line that makes vfs-host do the same. */
struct Step {
    std::string command;
    std::size_t first_attempt; /* allocations of the run before it */
};

/*
 * A run: create the file system, list the root as `ls` does, open each of
 * its files as `open` does and close it, destroy the file system. With n
 * set, the run's nth allocation fails with `kind`, and every operation must
 * answer with a refusal or let that fault pass; afterwards the heap, the
 * dispatchers and the capabilities must be as before the run.
 */
class Run {
public:
    Run(Subject &subject, std::vector<std::string> const &files, unsigned n, Fault_kind const &kind)
        : _subject(subject), _heap(subject.heap()), _files(files), _n(n), _kind(kind) {}

    /* Returns the allocations the run attempted. */
    std::size_t run() {
        Footprint const before = _subject.footprint();
        _heap.disarm();
        _start = _heap.attempts();
        if (_n)
            _heap.fail_nth(_n, _kind.fault);
        _operations();
        _heap.disarm();
        std::size_t const attempts = _heap.attempts() - _start;
        Footprint const after = _subject.footprint();
        if (after != before)
            _problems.push_back("the run leaves " + footprint_change(before, after));
        return attempts;
    }

    std::vector<std::string> const &problems() const { return _problems; }

    /* A vfs-host run that makes the same calls with the same allocation failing. */
    Reproduction reproduction() const {
        std::size_t const failing = _failing_step();
        std::size_t const nth = _n - _steps[failing].first_attempt;
        std::string const arm = std::to_string(nth) + (failing == 0 ? ":" : " ") + _kind.word;
        Reproduction r;
        if (_n && failing == 0)
            r.options = {"--fail-alloc", arm};
        for (std::size_t i = 1; i < _steps.size(); ++i) {
            if (_n && i == failing)
                r.lines.push_back("fail-alloc " + arm);
            r.lines.push_back(_steps[i].command);
        }
        return r;
    }

    /* Where the failing allocation fell: "allocation 2 of create failing with ...". */
    std::string where() const {
        std::size_t const failing = _failing_step();
        return "allocation " + std::to_string(_n - _steps[failing].first_attempt) + " of " +
               _steps[failing].command + " failing with " + _kind.exception;
    }

private:
    /* The step whose allocations hold the nth of the run (create when n is 0). */
    std::size_t _failing_step() const {
        std::size_t failing = 0;
        for (std::size_t i = 0; i < _steps.size(); ++i)
            if (_steps[i].first_attempt < _n)
                failing = i;
        return failing;
    }

    void _step(std::string command) {
        _steps.push_back({std::move(command), _heap.attempts() - _start});
    }

    /*
     * Runs `op`; true when it returned. A fault that passes must be the one
     * armed; anything else thrown is a problem of `what`.
     */
    template <typename Op>
    bool _answered(std::string const &what, Op &&op) {
        try {
            op();
            return true;
        } catch (Orbeln::Out_of_ram const &) {
            _passed(what, "Orbeln::Out_of_ram");
        } catch (Orbeln::Out_of_caps const &) {
            _passed(what, "Orbeln::Out_of_caps");
        } catch (...) {
            _problems.push_back(what + " throws " + exception_name(std::current_exception()));
        }
        return false;
    }

    void _passed(std::string const &what, char const *exception) {
        if (!_n || std::string(exception) != _kind.exception)
            _problems.push_back(what + " lets " + exception + " pass");
    }

    void _operations() {
        _step("create");
        Vfs::File_system *fs = nullptr;
        if (!_answered("create", [&] { fs = &_subject.create(); }))
            return;
        struct Destroying {
            Subject &subject;
            Vfs::File_system &fs;
            ~Destroying() { subject.destroy(fs); }
        } const destroying{_subject, *fs};
        unsigned handles = 0; /* as vfs-host numbers them */

        _step("ls /");
        Listing l;
        _answered("ls /", [&] { l = list_directory(*fs, "/", _heap); });
        if (!in_enumeration(l.opened) || !in_enumeration(l.read))
            _problems.push_back("ls / answers " + answer_text(l.opened, "Opendir_result") +
                                " and " + answer_text(l.read, "Read_result"));

        for (std::string const &file : _files) {
            std::string const open = "open " + script_word(file);
            _step(open);
            Vfs::Vfs_handle *handle = UNTOUCHED_HANDLE;
            Vfs::Open_result r = Vfs::OPEN_ERR_NO_ENTRY;
            if (!_answered(open, [&] { r = fs->open(file.c_str(), 0, &handle, _heap); })) {
                if (handle != UNTOUCHED_HANDLE)
                    _problems.push_back(open + " throws and writes the out handle");
                continue;
            }
            if (!in_enumeration(r))
                _problems.push_back(open + " answers " + answer_text(r, "Open_result"));
            if (r != Vfs::OPEN_OK || handle == UNTOUCHED_HANDLE) {
                if (handle != UNTOUCHED_HANDLE)
                    _problems.push_back(open + " answers " + name_of(r) +
                                        " and writes the out handle");
                continue;
            }
            std::string const close = "close h" + std::to_string(++handles);
            _step(close);
            _answered(close, [&] { fs->close(handle); });
        }
    }

    Subject &_subject;
    Hosted::Heap &_heap;
    std::vector<std::string> const &_files;
    unsigned const _n;
    Fault_kind const &_kind;
    std::size_t _start = 0;
    std::vector<Step> _steps;
    std::vector<std::string> _problems;
};

/* The files the root lists, which each run opens. */
std::vector<std::string> root_files(Subject &subject) {
    Created_file_system const created(subject);
    std::vector<std::string> files;
    for (Vfs::Dirent const &e : list_directory(created.fs(), "/", subject.heap()).entries) {
        std::string const name(e.name_text());
        if (e.type != Vfs::dirent_type_of(Vfs::DIRECTORY) && !name.empty() &&
            name.find('/') == std::string::npos && files.size() < MAX_FILES)
            files.push_back("/" + name);
    }
    return files;
}

} // namespace

void check_fault_sweep(Subject &subject, Check_tally &tally) {
    std::vector<std::string> const files = root_files(subject);
    /* The run without a fault counts the allocations, and must itself be sound. */
    Run clean(subject, files, 0, kinds[0]);
    std::size_t const allocations = clean.run();
    tally.tried();
    for (std::string const &problem : clean.problems())
        tally.failed("without a failing allocation, " + problem, clean.reproduction());
    for (Fault_kind const &kind : kinds) {
        for (unsigned n = 1; n <= MAX_ALLOCATIONS; ++n) {
            Run run(subject, files, n, kind);
            if (run.run() < n)
                break;
            tally.tried();
            for (std::string const &problem : run.problems())
                tally.failed("with " + run.where() + ", " + problem, run.reproduction());
        }
    }
    tally.note = std::to_string(allocations) + " allocations, each failing with Out_of_ram and " +
                 "with Out_of_caps";
}
