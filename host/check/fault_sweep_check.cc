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
 * its files as `open` does and close it; then the writes: each writable file
 * opened for writing, written, truncated and closed, a file created, renamed
 * and removed, a folder made and removed; destroy the file system. With n
 * set, the run's nth allocation fails with `kind`, and every operation must
 * answer with a refusal or let that fault pass; afterwards the heap, the
 * dispatchers and the capabilities must be as before the run.
 */
class Run {
public:
    Run(Subject &subject, Check_tally &tally, std::vector<std::string> const &files, unsigned n,
        Fault_kind const &kind)
        : _subject(subject), _tally(tally), _heap(subject.heap()), _files(files), _n(n),
          _kind(kind) {}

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
        _tally.running(_n ? "with " + where() : "without a failing allocation, the run",
                       reproduction());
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
        _writes(*fs, handles);
    }

    /* Opens `path` in `mode` as `open` does; the handle, or null when none came. */
    Vfs::Vfs_handle *_open(Vfs::File_system &fs, std::string const &path, std::uint32_t mode,
                           unsigned &handles) {
        std::string const open = "open " + script_word(path) + " " + std::to_string(mode);
        _step(open);
        Vfs::Vfs_handle *handle = UNTOUCHED_HANDLE;
        Vfs::Open_result r = Vfs::OPEN_ERR_NO_ENTRY;
        bool const answered =
            _answered(open, [&] { r = fs.open(path.c_str(), mode, &handle, _heap); });
        if (answered && !in_enumeration(r))
            _problems.push_back(open + " answers " + answer_text(r, "Open_result"));
        if (answered && r == Vfs::OPEN_OK && handle != UNTOUCHED_HANDLE) {
            ++handles;
            return handle;
        }
        if (handle != UNTOUCHED_HANDLE)
            _problems.push_back(open + (answered ? " answers " + name_of(r) : " throws") +
                                " and writes the out handle");
        return nullptr;
    }

    void _close(Vfs::File_system &fs, Vfs::Vfs_handle *handle, unsigned handles) {
        std::string const close = "close h" + std::to_string(handles);
        _step(close);
        _answered(close, [&] { fs.close(handle); });
    }

    /* A step whose answer must be a value of its enumeration; true when it is `success`. */
    template <typename E, typename Op>
    bool _result(std::string const &command, char const *enumeration, E success, Op &&op) {
        _step(command);
        E r = success;
        if (!_answered(command, [&] { r = op(); }))
            return false;
        if (!in_enumeration(r))
            _problems.push_back(command + " answers " + answer_text(r, enumeration));
        return r == success;
    }

    void _writes(Vfs::File_system &fs, unsigned &handles) {
        std::uint32_t const rdwr = Vfs::OPEN_MODE_RDWR;
        for (std::string const &file : _files) {
            Vfs::Directory_service::Stat st{};
            if (fs.stat(file.c_str(), st) != Vfs::STAT_OK || !st.rwx.writeable)
                continue;
            Vfs::Vfs_handle *const h = _open(fs, file, rdwr, handles);
            if (!h)
                continue;
            std::string const name = "h" + std::to_string(handles);
            std::uint64_t count = 0;
            _result("write " + name + " x", "Write_result", Vfs::WRITE_OK, [&] {
                return fs.write(h, {"x", 1}, count);
            });
            _result("truncate " + name + " 0", "Ftruncate_result", Vfs::FTRUNCATE_OK,
                    [&] { return fs.ftruncate(h, 0); });
            _close(fs, h, handles);
        }
        std::string const created = "/~vfs-host-check~";
        std::string const renamed = "/~vfs-host-check-renamed~";
        if (Vfs::Vfs_handle *const h = _open(fs, created, Vfs::OPEN_MODE_CREATE | rdwr, handles)) {
            _close(fs, h, handles);
            bool const moved =
                _result("rename " + created + " " + renamed, "Rename_result", Vfs::RENAME_OK,
                        [&] { return fs.rename(created.c_str(), renamed.c_str()); });
            std::string const now = moved ? renamed : created;
            _result("unlink " + now, "Unlink_result", Vfs::UNLINK_OK,
                    [&] { return fs.unlink(now.c_str()); });
        }
        std::string const dir = "/~vfs-host-check-dir~";
        if (_result("mkdir " + dir, "Opendir_result", Vfs::OPENDIR_OK, [&] {
                Vfs::Vfs_handle *handle = UNTOUCHED_HANDLE;
                Vfs::Opendir_result const r = fs.opendir(dir.c_str(), true, &handle, _heap);
                if (r == Vfs::OPENDIR_OK && handle != UNTOUCHED_HANDLE)
                    fs.close(handle);
                return r;
            }))
            _result("unlink " + dir, "Unlink_result", Vfs::UNLINK_OK,
                    [&] { return fs.unlink(dir.c_str()); });
    }

    Subject &_subject;
    Check_tally &_tally;
    Hosted::Heap &_heap;
    std::vector<std::string> const &_files;
    unsigned const _n;
    Fault_kind const &_kind;
    std::size_t _start = 0;
    std::vector<Step> _steps;
    std::vector<std::string> _problems;
};

/* The files the root lists, which each run opens. */
std::vector<std::string> root_files(Subject &subject, Check_tally &tally) {
    Created_file_system const created(subject, tally);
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
    std::vector<std::string> const files = root_files(subject, tally);
    /* The run without a fault counts the allocations, and must itself be sound. */
    Run clean(subject, tally, files, 0, kinds[0]);
    std::size_t const allocations = clean.run();
    tally.tried();
    for (std::string const &problem : clean.problems())
        tally.failed("without a failing allocation, " + problem, clean.reproduction());
    for (Fault_kind const &kind : kinds) {
        for (unsigned n = 1; n <= MAX_ALLOCATIONS; ++n) {
            Run run(subject, tally, files, n, kind);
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
