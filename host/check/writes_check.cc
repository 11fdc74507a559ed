#include <cstring>

#include "base/exception_name.h"
#include "base/text_format.h"
#include "check/checks.h"
#include "check/enumerations.h"

namespace {

using Lines = std::vector<std::string>;

/* The most files and folders tried. */
constexpr unsigned MAX_NODES = 16;

/* What a write stores, and the length a truncation sets. */
constexpr std::string_view TEXT = "vfs-host check";
constexpr std::uint64_t SHORT_LENGTH = 3;

/* The names the check creates, which no file system is expected to hold. */
constexpr char const *CREATED = "~vfs-host-check~";
constexpr char const *RENAMED = "~vfs-host-check-renamed~";
constexpr char const *MADE_DIR = "~vfs-host-check-dir~";

std::string path_in(std::string const &dir, char const *name) {
    return (dir == "/" ? "" : dir) + "/" + name;
}

/*
 * The writes a file system takes, each case on a file system of its own:
 * on each file whose stat says writeable, a write read back and a truncation
 * seen by stat; in the root and each folder of it, a file created, renamed
 * and removed, and a folder made and removed, each step seen by stat. A
 * refusal is fine where it is a value of its enumeration and leaves the
 * out-arguments as they were; a success must show. Nothing may stay behind.
 */
class Writes {
public:
    Writes(Subject &subject, Check_tally &tally) : _subject(subject), _tally(tally) {}

    void run() {
        std::vector<std::string> files;
        std::vector<std::string> dirs{"/"};
        {
            Created_file_system const created(_subject, _tally);
            for (Vfs::Dirent const &e :
                 list_directory(created.fs(), "/", _subject.heap()).entries) {
                std::string const name(e.name_text());
                if (name.empty() || name.find('/') != std::string::npos)
                    continue;
                std::string const path = "/" + name;
                Vfs::Directory_service::Stat st{};
                if (e.type == Vfs::dirent_type_of(Vfs::DIRECTORY) && dirs.size() < MAX_NODES)
                    dirs.push_back(path);
                else if (created.fs().stat(path.c_str(), st) == Vfs::STAT_OK && st.rwx.writeable &&
                         files.size() < MAX_NODES)
                    files.push_back(path);
            }
        }
        for (std::string const &file : files) {
            _case([&](Vfs::File_system &fs, Lines &script) { _write(fs, file, script); });
            _case([&](Vfs::File_system &fs, Lines &script) { _truncate(fs, file, script); });
        }
        for (std::string const &dir : dirs) {
            _case([&](Vfs::File_system &fs, Lines &script) { _create(fs, dir, script); });
            _case([&](Vfs::File_system &fs, Lines &script) { _mkdir(fs, dir, script); });
        }
    }

private:
    template <typename Body>
    void _case(Body const &body) {
        _tally.tried();
        Footprint const before = _subject.footprint();
        Lines script;
        _failed = false;
        try {
            Created_file_system const created(_subject, _tally);
            body(created.fs(), script);
        } catch (...) {
            _fail(_what + " throws " + exception_name(std::current_exception()), script);
            return;
        }
        Footprint const after = _subject.footprint();
        if (!_failed && after != before)
            _fail(_what + ", leaves " + footprint_change(before, after), script);
    }

    /* Opens `file` for writing, reading too where it can; null when both are refused. */
    Vfs::Vfs_handle *_open_writing(Vfs::File_system &fs, std::string const &file, Lines &script,
                                   bool &reads) {
        for (std::uint32_t const mode : {Vfs::OPEN_MODE_RDWR, Vfs::OPEN_MODE_WRONLY}) {
            Vfs::Vfs_handle *handle = UNTOUCHED_HANDLE;
            Lines trying = script;
            trying.push_back("open " + script_word(file) + " " + std::to_string(mode));
            _tally.running(_what, {{}, trying});
            Vfs::Open_result const r = fs.open(file.c_str(), mode, &handle, _subject.heap());
            if (!in_enumeration(r) || (r == Vfs::OPEN_OK) != (handle != UNTOUCHED_HANDLE)) {
                _step(script, "open " + script_word(file) + " " + std::to_string(mode));
                _fail(_what + ": open answers " + answer_text(r, "Open_result") +
                          (handle == UNTOUCHED_HANDLE ? " and leaves the out handle"
                                                      : " and writes the out handle"),
                      script);
                return nullptr;
            }
            if (r == Vfs::OPEN_OK) {
                _step(script, "open " + script_word(file) + " " + std::to_string(mode));
                reads = mode == Vfs::OPEN_MODE_RDWR;
                return handle;
            }
        }
        return nullptr;
    }

    /* A write at the start, then, when it counted bytes, a read of them: the same bytes. */
    void _write(Vfs::File_system &fs, std::string const &file, Lines &script) {
        _what = "write to " + quoted(file);
        bool reads = false;
        Vfs::Vfs_handle *const h = _open_writing(fs, file, script, reads);
        if (!h)
            return;
        std::uint64_t count = UNTOUCHED_COUNT;
        _step(script, "write h1 " + script_word(std::string(TEXT)));
        Vfs::Write_result const w = fs.write(h, {TEXT.data(), TEXT.size()}, count);
        if (!in_enumeration(w))
            _fail(_what + " answers " + answer_text(w, "Write_result"), script);
        else if (w == Vfs::WRITE_OK && count > TEXT.size())
            _fail(_what + " counts " + std::to_string(count) + " of " +
                      std::to_string(TEXT.size()) + " bytes",
                  script);
        else if (w != Vfs::WRITE_OK && count != UNTOUCHED_COUNT)
            _fail(_what + " answers " + name_of(w) + " and writes the count", script);
        else if (w == Vfs::WRITE_OK && count > 0 && reads)
            _read_back(fs, h, count, script);
        _step(script, "close h1");
        fs.close(h);
    }

    void _read_back(Vfs::File_system &fs, Vfs::Vfs_handle *h, std::uint64_t written,
                    Lines &script) {
        h->seek(0);
        _step(script, "seek h1 0");
        _step(script, "read h1 " + std::to_string(written));
        std::string buffer(written, static_cast<char>(FILL));
        std::uint64_t count = UNTOUCHED_COUNT;
        fs.queue_read(h, written);
        Vfs::Read_result const r = fs.complete_read(h, {buffer.data(), written}, count);
        if (r != Vfs::READ_OK || count != written || buffer != TEXT.substr(0, written))
            _fail(_what + ", the read back answers " + answer_text(r, "Read_result") +
                      (r == Vfs::READ_OK && count <= written
                           ? " with " + quoted(buffer.substr(0, count))
                           : std::string()) +
                      ", not the " + std::to_string(written) + " bytes written",
                  script);
    }

    /* A truncation to a few bytes, which stat then shows. */
    void _truncate(Vfs::File_system &fs, std::string const &file, Lines &script) {
        _what = "truncation of " + quoted(file);
        bool reads = false;
        Vfs::Vfs_handle *const h = _open_writing(fs, file, script, reads);
        if (!h)
            return;
        _step(script, "truncate h1 " + std::to_string(SHORT_LENGTH));
        Vfs::Ftruncate_result const r = fs.ftruncate(h, SHORT_LENGTH);
        if (!in_enumeration(r))
            _fail(_what + " answers " + answer_text(r, "Ftruncate_result"), script);
        else if (r == Vfs::FTRUNCATE_OK)
            _expect_size(fs, file, SHORT_LENGTH, script);
        _step(script, "close h1");
        fs.close(h);
    }

    void _expect_size(Vfs::File_system &fs, std::string const &file, std::uint64_t size,
                      Lines &script) {
        _step(script, "stat " + script_word(file));
        Vfs::Directory_service::Stat st{};
        Vfs::Stat_result const r = fs.stat(file.c_str(), st);
        if (r != Vfs::STAT_OK || st.size != size)
            _fail(_what + " answers FTRUNCATE_OK, then stat answers " +
                      answer_text(r, "Stat_result") +
                      (r == Vfs::STAT_OK ? " with size " + std::to_string(st.size) : "") +
                      ", not size " + std::to_string(size),
                  script);
    }

    /* Whether stat finds a node at `path`, as `expected` says it must. */
    void _expect_node(Vfs::File_system &fs, std::string const &path, bool expected,
                      char const *after, Lines &script) {
        _step(script, "stat " + script_word(path));
        Vfs::Directory_service::Stat st{};
        Vfs::Stat_result const r = fs.stat(path.c_str(), st);
        bool const found = r == Vfs::STAT_OK;
        if (!in_enumeration(r) || found != expected)
            _fail(_what + ": " + after + ", stat " + quoted(path) + " answers " +
                      answer_text(r, "Stat_result"),
                  script);
    }

    /* A file created in `dir`, renamed, removed; stat follows each step that succeeds. */
    void _create(Vfs::File_system &fs, std::string const &dir, Lines &script) {
        std::string const path = path_in(dir, CREATED);
        std::string const renamed = path_in(dir, RENAMED);
        _what = "create of " + quoted(path);
        std::uint32_t const mode = Vfs::OPEN_MODE_CREATE | Vfs::OPEN_MODE_RDWR;
        _step(script, "open " + script_word(path) + " " + std::to_string(mode));
        Vfs::Vfs_handle *handle = UNTOUCHED_HANDLE;
        Vfs::Open_result const r = fs.open(path.c_str(), mode, &handle, _subject.heap());
        if (!in_enumeration(r) || (r == Vfs::OPEN_OK) != (handle != UNTOUCHED_HANDLE))
            return _fail(_what + ": open answers " + answer_text(r, "Open_result") +
                             (handle == UNTOUCHED_HANDLE ? " and leaves the out handle"
                                                         : " and writes the out handle"),
                         script);
        if (r != Vfs::OPEN_OK)
            return _expect_node(fs, path, false, ("open answers " + name_of(r)).c_str(), script);
        _step(script, "close h1");
        fs.close(handle);
        _expect_node(fs, path, true, "open answers OPEN_OK", script);
        if (_failed)
            return;
        _step(script, "rename " + script_word(path) + " " + script_word(renamed));
        Vfs::Rename_result const m = fs.rename(path.c_str(), renamed.c_str());
        if (!in_enumeration(m))
            return _fail(_what + ": rename answers " + answer_text(m, "Rename_result"), script);
        std::string const now = m == Vfs::RENAME_OK ? renamed : path;
        if (m == Vfs::RENAME_OK) {
            _expect_node(fs, path, false, "rename answers RENAME_OK", script);
            _expect_node(fs, renamed, true, "rename answers RENAME_OK", script);
        }
        _remove(fs, now, script);
    }

    /* A folder made in `dir` and removed, which stat follows. */
    void _mkdir(Vfs::File_system &fs, std::string const &dir, Lines &script) {
        std::string const path = path_in(dir, MADE_DIR);
        _what = "mkdir of " + quoted(path);
        _step(script, "mkdir " + script_word(path));
        Vfs::Vfs_handle *handle = UNTOUCHED_HANDLE;
        Vfs::Opendir_result const r = fs.opendir(path.c_str(), true, &handle, _subject.heap());
        if (!in_enumeration(r) || (r == Vfs::OPENDIR_OK) != (handle != UNTOUCHED_HANDLE))
            return _fail(_what + ": opendir with create answers " +
                             answer_text(r, "Opendir_result") +
                             (handle == UNTOUCHED_HANDLE ? " and leaves the out handle"
                                                         : " and writes the out handle"),
                         script);
        if (r != Vfs::OPENDIR_OK)
            return _expect_node(fs, path, false, ("opendir answers " + name_of(r)).c_str(), script);
        fs.close(handle);
        _expect_node(fs, path, true, "opendir answers OPENDIR_OK", script);
        if (!_failed && !fs.directory(path.c_str()))
            _fail(_what + ": opendir answers OPENDIR_OK, but directory answers false", script);
        if (!_failed)
            _remove(fs, path, script);
    }

    void _remove(Vfs::File_system &fs, std::string const &path, Lines &script) {
        _step(script, "unlink " + script_word(path));
        Vfs::Unlink_result const u = fs.unlink(path.c_str());
        if (!in_enumeration(u))
            return _fail(_what + ": unlink answers " + answer_text(u, "Unlink_result"), script);
        _expect_node(fs, path, u != Vfs::UNLINK_OK, ("unlink answers " + name_of(u)).c_str(),
                     script);
    }

    /* Adds a line to the case's script, before its call: the tally hears what runs. */
    void _step(Lines &script, std::string line) {
        script.push_back(std::move(line));
        _tally.running(_what, {{}, script});
    }

    void _fail(std::string what, Lines const &lines) {
        if (_failed)
            return;
        _failed = true;
        _tally.failed(std::move(what), {{}, lines});
    }

    Subject &_subject;
    Check_tally &_tally;
    std::string _what;
    bool _failed = false;
};

} // namespace

void check_writes(Subject &subject, Check_tally &tally) {
    Writes(subject, tally).run();
}
