#include <cstring>

#include "base/exception_name.h"
#include "base/text_format.h"
#include "check/checks.h"
#include "check/enumerations.h"

namespace {

using Lines = std::vector<std::string>;

/* The most files whose handles are tried. */
constexpr unsigned MAX_FILES = 16;

/* A read's size, and the position the seek case moves to before it reads. */
constexpr std::uint64_t READ_SIZE = 256;
constexpr std::uint64_t FAR_POSITION = 4096;

enum class Operation { NONE, SEEK, READ, WRITE, READY, NOTIFY, SYNC, TRUNCATE };

// The value goes to open and into the script line as a number; the name is for the failure text.
struct Mode {
    std::uint32_t value;
    char const *name;
};

constexpr Mode modes[]{{Vfs::OPEN_MODE_RDONLY, "RDONLY"},
                       {Vfs::OPEN_MODE_WRONLY, "WRONLY"},
                       {Vfs::OPEN_MODE_RDWR, "RDWR"}};

// Only what is listed here runs, so a new operation needs an entry here as well as a case in
// _operation.
constexpr Operation operations[]{Operation::NONE,  Operation::SEEK,    Operation::READ,
                                 Operation::WRITE, Operation::READY,   Operation::NOTIFY,
                                 Operation::SYNC,  Operation::TRUNCATE};

/* The files the listings show: the root's entries and those of its directories. */
std::vector<std::string> files_of(Vfs::File_system &fs, Orbeln::Allocator &alloc) {
    std::vector<std::string> files;
    // The list grows while the loop walks it, so the loop goes by index: push_back may move the
    // elements.
    std::vector<std::string> dirs{"/"};
    for (std::size_t d = 0; d < dirs.size() && files.size() < MAX_FILES; ++d) {
        for (Vfs::Dirent const &e : list_directory(fs, dirs[d].c_str(), alloc).entries) {
            std::string const name(e.name_text());
            if (name.empty() || name.find('/') != std::string::npos)
                continue;
            // The root adds no prefix, so "a" becomes "/a" and not "//a"; under "/d" it becomes
            // "/d/a".
            std::string const path = (dirs[d] == "/" ? "" : dirs[d]) + "/" + name;
            // Only the root's pass (d == 0) queues directories, which ends the walk one level
            // down; deeper directories match neither branch and are skipped.
            if (e.type == Vfs::dirent_type_of(Vfs::DIRECTORY) && d == 0)
                dirs.push_back(path);
            else if (e.type != Vfs::dirent_type_of(Vfs::DIRECTORY) && files.size() < MAX_FILES)
                files.push_back(path);
        }
    }
    return files;
}

class Handles {
public:
    Handles(Subject &subject, Check_tally &tally, Vfs::File_system &fs)
        : _subject(subject), _tally(tally), _fs(fs) {}

    // The file list is built once, before the first footprint is taken. With 16 files, 3 modes and
    // 8 operations this makes at most 384 cases.
    void run() {
        for (std::string const &file : files_of(_fs, _subject.heap()))
            for (Mode const &mode : modes)
                for (Operation const op : operations)
                    _case(file, mode, op);
    }

private:
    /* Opens `file` in `mode`, runs `op` on the handle and closes it: nothing may stay behind. */
    void _case(std::string const &file, Mode const &mode, Operation op) {
        _tally.tried();
        Footprint const before = _subject.footprint();
        std::string const q = quoted(file);
        Lines script{"open " + script_word(file) + " " + std::to_string(mode.value)};
        std::string what = "open " + q + " " + mode.name;
        Vfs::Vfs_handle *handle = UNTOUCHED_HANDLE;
        try {
            _running(what, script);
            Vfs::Open_result const r = _fs.open(file.c_str(), mode.value, &handle, _subject.heap());
            if (!in_enumeration(r) || (r != Vfs::OPEN_OK) != (handle == UNTOUCHED_HANDLE)) {
                _fail(what + " answers " + answer_text(r, "Open_result") +
                          (handle == UNTOUCHED_HANDLE ? " and leaves the out handle"
                                                      : " and writes the out handle"),
                      script);
                return;
            }
            if (r != Vfs::OPEN_OK)
                return;
            _operation(handle, op, file, what, script);
            script.push_back("close h1");
            _running(what, script);
            _fs.close(handle);
        } catch (...) {
            _fail(what + " throws " + exception_name(std::current_exception()), script);
            return;
        }
        Footprint const after = _subject.footprint();
        if (after != before)
            _fail(what + ", close leaves " + footprint_change(before, after), script);
    }

    /* Runs `op` on `h`; `what` names the open and gets the operation's name added. */
    void _operation(Vfs::Vfs_handle *h, Operation op, std::string const &file, std::string &what,
                    Lines &script) {
        switch (op) {
        case Operation::NONE:
            return;
        case Operation::SEEK:
            script.push_back("seek h1 " + std::to_string(FAR_POSITION));
            what += ", seek to " + std::to_string(FAR_POSITION);
            _running(what, script);
            h->seek(FAR_POSITION);
            return _read(h, what, script);
        case Operation::READ:
            return _read(h, what, script);
        case Operation::WRITE: {
            script.push_back("write h1 \"\"");
            what += ", write";
            _running(what, script);
            std::uint64_t count = UNTOUCHED_COUNT;
            Vfs::Write_result const r = _fs.write(h, {"", 0}, count);
            /* A success counts none of the no bytes; a refusal leaves the count as it was. */
            if (!in_enumeration(r))
                _fail(what + " answers " + answer_text(r, "Write_result"), script);
            else if (r == Vfs::WRITE_OK && count != 0)
                _fail(what + " answers WRITE_OK and counts " +
                          (count == UNTOUCHED_COUNT ? "nothing" : std::to_string(count)) +
                          " of 0 bytes",
                      script);
            else if (r != Vfs::WRITE_OK && count != UNTOUCHED_COUNT)
                _fail(what + " answers " + name_of(r) + " and writes the count", script);
            return;
        }
        case Operation::READY:
            script.push_back("ready h1");
            what += ", ready";
            _running(what, script);
            static_cast<void>(_fs.read_ready(*h));
            static_cast<void>(_fs.write_ready(*h));
            return;
        case Operation::NOTIFY:
            script.push_back("notify h1");
            what += ", notify";
            _running(what, script);
            static_cast<void>(_fs.notify_read_ready(h));
            return;
        case Operation::SYNC: {
            script.push_back("sync h1");
            what += ", sync";
            _running(what, script);
            _fs.queue_sync(h);
            Vfs::Sync_result const r = _fs.complete_sync(h);
            if (!in_enumeration(r))
                _fail(what + " answers " + answer_text(r, "Sync_result"), script);
            return;
        }
        case Operation::TRUNCATE: {
            /* To the length the file has: the check changes no file. */
            Vfs::Directory_service::Stat st{};
            Lines stat_script = script;
            stat_script.push_back("stat " + script_word(file));
            _running(what + ", stat for the length", stat_script);
            std::uint64_t const length = _fs.stat(file.c_str(), st) == Vfs::STAT_OK ? st.size : 0;
            script.push_back("truncate h1 " + std::to_string(length));
            what += ", truncate to " + std::to_string(length);
            _running(what, script);
            Vfs::Ftruncate_result const r = _fs.ftruncate(h, length);
            if (!in_enumeration(r))
                _fail(what + " answers " + answer_text(r, "Ftruncate_result"), script);
            return;
        }
        }
    }

    /* A read of READ_SIZE bytes into a buffer with guard bytes: nothing past the count changes. */
    void _read(Vfs::Vfs_handle *h, std::string &what, Lines &script) {
        script.push_back("read h1 " + std::to_string(READ_SIZE));
        what += ", read " + std::to_string(READ_SIZE);
        _running(what, script);
        std::vector<unsigned char> buffer(READ_SIZE + GUARD, FILL);
        std::uint64_t count = UNTOUCHED_COUNT;
        _fs.queue_read(h, READ_SIZE);
        Vfs::Read_result const r =
            _fs.complete_read(h, {reinterpret_cast<char *>(buffer.data()), READ_SIZE}, count);
        std::size_t written = r == Vfs::READ_OK && count <= READ_SIZE ? count : 0;
        while (written < buffer.size() && buffer[written] == FILL)
            ++written;
        if (!in_enumeration(r))
            _fail(what + " answers " + answer_text(r, "Read_result"), script);
        else if (r == Vfs::READ_OK && count > READ_SIZE)
            _fail(what + " counts " + std::to_string(count) + " bytes", script);
        else if (written < buffer.size())
            _fail(what + " answers " + name_of(r) + " and writes byte " + std::to_string(written) +
                      ", past what it counts",
                  script);
    }

    void _fail(std::string what, Lines lines) {
        // The empty first member means no options: the script lines alone reproduce the case.
        _tally.failed(std::move(what), {{}, std::move(lines)});
    }

    void _running(std::string const &what, Lines const &script) {
        _tally.running(what, {{}, script});
    }

    Subject &_subject;
    Check_tally &_tally;
    Vfs::File_system &_fs;
};

} // namespace

void check_handles(Subject &subject, Check_tally &tally) {
    Created_file_system const created(subject, tally);
    Handles(subject, tally, created.fs()).run();
}
