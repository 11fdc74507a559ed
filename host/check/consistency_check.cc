#include <cstring>
#include <optional>

#include "base/exception_name.h"
#include "base/text_format.h"
#include "check/checks.h"
#include "check/enumerations.h"

namespace {

using Lines = std::vector<std::string>;

/* What a generated path is known to name. */
enum class Expect {
    ROOT,    /* "" and "/" */
    LISTED,  /* an entry its parent's listing shows */
    MISSING, /* no listing shows it */
    UNKNOWN, /* a spelling of a listed entry with other slashes: only its answers must agree */
};

struct Path_case {
    std::string path;
    Expect expect;
    std::string parent; /* the directory whose listing decides, for LISTED and MISSING */
    std::optional<Vfs::Dirent> entry; /* LISTED: the parent's record of it */
};

/* Node_type has the four values 0 to 3, also where a file system produces only some. */
constexpr Vfs::Node_type LAST_NODE_TYPE = Vfs::Node_type(3);

/* The most directories whose entries are read, and how deep below the root. */
constexpr unsigned MAX_DIRECTORIES = 16;
// With 2, the root (depth 0) and the directories directly in it (depth 1) are read. Directories
// found at depth 1 are still tried as paths, but not entered.
constexpr unsigned MAX_DEPTH = 2;

// The root adds nothing of its own, so "/" and "a" give "/a" and not "//a".
std::string joined(std::string const &dir, std::string const &name) {
    return (dir == "/" ? "" : dir) + "/" + name;
}

// Looks at raw bytes because a plug-in may have stored something other than 0 or 1, and reading
// such a byte as a bool is undefined.
bool bytes_are_booleans(Vfs::Node_rwx const &rwx) {
    unsigned char b[sizeof rwx];
    std::memcpy(b, &rwx, sizeof rwx);
    for (unsigned char c : b)
        if (c > 1)
            return false;
    return true;
}

// Compares bytes for the same reason, so it also works on values that are no booleans.
bool same_rwx(Vfs::Node_rwx const &a, Vfs::Node_rwx const &b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// rwx_of is reached only once the bytes are known to be booleans.
std::string rwx_text(Vfs::Node_rwx const &rwx) {
    return bytes_are_booleans(rwx) ? rwx_of(rwx) : "(bytes not 0 or 1)";
}

// Takes the plain number, so that a value outside the enumeration can be shown: 7 gives "7, no
// Node_type".
std::string type_text(std::uint32_t node_type) {
    return node_type <= LAST_NODE_TYPE ? name_of(static_cast<Vfs::Node_type>(node_type))
                                       : std::to_string(node_type) + ", no Node_type";
}

/* The path as a message shows it: quoted, cut where it is overlong. */
std::string shown(std::string const &path) {
    // The path of 5000 letters below is shown as its first 40 characters and "(5001 characters)",
    // the slash included.
    return path.size() > 60
               ? quoted(path.substr(0, 40)) + "... (" + std::to_string(path.size()) + " characters)"
               : quoted(path);
}

class Consistency {
public:
    Consistency(Subject &subject, Check_tally &tally, Vfs::File_system &fs)
        : _subject(subject), _tally(tally), _fs(fs) {}

    void run() {
        std::vector<Path_case> cases{{"", Expect::ROOT, "", {}}, {"/", Expect::ROOT, "", {}}};
        std::vector<std::pair<std::string, unsigned>> dirs{{"/", 0}};
        for (std::size_t d = 0; d < dirs.size(); ++d) {
            auto const [dir, depth] = dirs[d];
            _tally.running("the listing of " + quoted(dir), {{}, {"ls " + script_word(dir)}});
            Listing const l = list_directory(_fs, dir.c_str(), _subject.heap());
            _records(dir);
            std::string first_name;
            for (Vfs::Dirent const &e : l.entries) {
                std::string const name(e.name_text());
                if (name.empty() || name.find('/') != std::string::npos)
                    continue;
                if (first_name.empty())
                    first_name = name;
                std::string const path = joined(dir, name);
                cases.push_back({path, Expect::LISTED, dir, e});
                cases.push_back({path + "/", Expect::UNKNOWN, dir, {}});
                cases.push_back({"/" + path, Expect::UNKNOWN, dir, {}});
                if (e.type == Vfs::dirent_type_of(Vfs::DIRECTORY) && depth + 1 < MAX_DEPTH &&
                    dirs.size() < MAX_DIRECTORIES)
                    dirs.emplace_back(path, depth + 1);
                else if (e.type != Vfs::dirent_type_of(Vfs::DIRECTORY))
                    cases.push_back({path + "/below", Expect::MISSING, dir, {}});
            }
            cases.push_back({joined(dir, "~no-such-entry~"), Expect::MISSING, dir, {}});
            if (!first_name.empty())
                cases.push_back({joined(dir, first_name + "~missing"), Expect::MISSING, dir, {}});
        }
        cases.push_back({"//", Expect::UNKNOWN, "/", {}});
        cases.push_back({"/" + std::string(300, 'o'), Expect::MISSING, "/", {}});
        cases.push_back({"/" + std::string(5000, 'o'), Expect::MISSING, "/", {}});
        for (Path_case const &c : cases)
            _path(c);
    }

private:
    void _fail(std::string what, Lines lines) {
        _tally.failed(std::move(what), {{}, std::move(lines)});
    }

    /* Every answer about one path, against each other and the parent's listing. */
    void _path(Path_case const &c) {
        // One case for each path, however many of its answers fail.
        _tally.tried();
        Footprint const before = _subject.footprint();
        std::string const w = script_word(c.path);
        std::string const q = shown(c.path);
        std::string const listed_by = c.parent.empty() ? "" : "ls " + script_word(c.parent);
        // Each call is added before it is made, so after an exception the script ends with the
        // call that threw.
        Lines all;
        try {
            _path_answers(c, w, q, listed_by, all);
        } catch (...) {
            // The footprint is not compared after an exception, since a handle may still have been
            // open when it came.
            _fail("the calls on " + q + " throw " + exception_name(std::current_exception()), all);
            return;
        }
        Footprint const after = _subject.footprint();
        if (after != before)
            _fail("the calls on " + q + " leave " + footprint_change(before, after), all);
    }

    void _path_answers(Path_case const &c, std::string const &w, std::string const &q,
                       std::string const &listed_by, Lines &all) {
        char const *const p = c.path.c_str();
        Hosted::Heap &heap = _subject.heap();
        unsigned handles = 0; /* as vfs-host numbers them in the script of all the calls */
        /* Each call's line, told to the tally before the call. */
        auto const calling = [&](std::string line) {
            all.push_back(std::move(line));
            _tally.running("the calls on " + q, {{}, all});
        };
        auto const lines = [&](Lines extra) {
            Lines l;
            if (!listed_by.empty() && (c.expect == Expect::LISTED || c.expect == Expect::MISSING))
                l.push_back(listed_by);
            l.insert(l.end(), extra.begin(), extra.end());
            return l;
        };

        calling("stat " + w);
        Vfs::Directory_service::Stat st;
        std::memset(&st, FILL, sizeof st);
        Vfs::Stat_result const sr = _fs.stat(p, st);
        if (!in_enumeration(sr))
            _fail("stat " + q + " answers " + answer_text(sr, "Stat_result"), lines({"stat " + w}));
        bool const found = sr == Vfs::STAT_OK;
        if (found && c.expect == Expect::MISSING)
            _fail("stat " + q + " answers STAT_OK, but the listing of " + quoted(c.parent) +
                      " shows no such entry",
                  lines({"stat " + w}));
        if (!found && (c.expect == Expect::ROOT || c.expect == Expect::LISTED))
            _fail("stat " + q + " answers " + answer_text(sr, "Stat_result") +
                      (c.expect == Expect::ROOT
                           ? ", but it is the root"
                           : ", but the listing of " + quoted(c.parent) + " shows it"),
                  lines({"stat " + w}));
        if (found && (st.node_type > LAST_NODE_TYPE || !bytes_are_booleans(st.rwx)))
            _fail("stat " + q + " gives node type " + type_text(st.node_type) + " and access " +
                      rwx_text(st.rwx),
                  lines({"stat " + w}));
        if (found && c.expect == Expect::ROOT && st.node_type != Vfs::DIRECTORY)
            _fail("stat " + q + " gives the root node type " + type_text(st.node_type),
                  lines({"stat " + w}));
        if (found && c.entry &&
            (Vfs::dirent_type_of(st.node_type) != c.entry->type || !same_rwx(st.rwx, c.entry->rwx)))
            _fail("stat " + q + " gives " + type_text(st.node_type) + " " + rwx_text(st.rwx) +
                      ", the listing of " + quoted(c.parent) + " " +
                      type_text(c.entry->node_type()) + " " + rwx_text(c.entry->rwx),
                  lines({"stat " + w}));
        bool const is_dir = found && st.node_type == Vfs::DIRECTORY;

        calling("directory " + w);
        bool const dir = _fs.directory(p);
        if (dir != is_dir)
            _fail("directory " + q + " answers " + (dir ? "true" : "false") + ", but stat " +
                      (found ? "gives " + type_text(st.node_type) : "finds no node"),
                  lines({"stat " + w, "directory " + w}));

        calling("leaf_path " + w);
        char const *const leaf = _fs.leaf_path(p);
        if (leaf && !found)
            _fail("leaf_path " + q + " answers a path, but stat finds no node",
                  lines({"stat " + w, "leaf_path " + w}));
        if (!leaf && found && !is_dir)
            _fail("leaf_path " + q + " answers null, but stat finds a " + type_text(st.node_type),
                  lines({"stat " + w, "leaf_path " + w}));

        calling("opendir " + w);
        Vfs::Vfs_handle *handle = UNTOUCHED_HANDLE;
        Vfs::Opendir_result const od = _fs.opendir(p, false, &handle, heap);
        if (!in_enumeration(od))
            _fail("opendir " + q + " answers " + answer_text(od, "Opendir_result"),
                  lines({"opendir " + w}));
        if (od == Vfs::OPENDIR_OK && handle != UNTOUCHED_HANDLE) {
            calling("close h" + std::to_string(++handles));
            _fs.close(handle);
        } else if (od == Vfs::OPENDIR_OK) {
            _fail("opendir " + q + " answers OPENDIR_OK and leaves the out handle",
                  lines({"opendir " + w}));
        } else if (handle != UNTOUCHED_HANDLE) {
            _fail("opendir " + q + " answers " + answer_text(od, "Opendir_result") +
                      " and writes the out handle",
                  lines({"opendir " + w}));
        }
        if ((od == Vfs::OPENDIR_OK) != is_dir)
            _fail("opendir " + q + " answers " + answer_text(od, "Opendir_result") + ", but stat " +
                      (found ? "gives " + type_text(st.node_type) : "finds no node"),
                  lines({"stat " + w, "opendir " + w}));

        calling("num_dirent " + w);
        std::uint64_t const entries = _fs.num_dirent(p);
        if (is_dir && od == Vfs::OPENDIR_OK) {
            calling("ls " + w);
            Listing const l = list_directory(_fs, p, heap);
            if (l.read != Vfs::READ_OK)
                _fail("a read of directory " + q + " answers " + answer_text(l.read, "Read_result"),
                      lines({"ls " + w}));
            else if (entries != l.entries.size())
                _fail("num_dirent " + q + " answers " + std::to_string(entries) +
                          ", but opendir and read list " + std::to_string(l.entries.size()) +
                          " entries",
                      lines({"num_dirent " + w, "ls " + w}));
        } else if (!is_dir && entries != 0) {
            _fail("num_dirent " + q + " answers " + std::to_string(entries) +
                      ", but it names no directory",
                  lines({"stat " + w, "num_dirent " + w}));
        }

        calling("openlink " + w);
        handle = UNTOUCHED_HANDLE;
        Vfs::Openlink_result const ol = _fs.openlink(p, false, &handle, heap);
        if (!in_enumeration(ol) || handle != UNTOUCHED_HANDLE)
            _fail("openlink " + q + " answers " + answer_text(ol, "Openlink_result") +
                      (handle != UNTOUCHED_HANDLE ? " and writes the out handle" : ""),
                  lines({"openlink " + w}));

        calling("watch " + w);
        Vfs::Vfs_watch_handle *watch = untouched<Vfs::Vfs_watch_handle>();
        Vfs::Watch_result const wr = _fs.watch(p, &watch, heap);
        bool const watch_written = watch != untouched<Vfs::Vfs_watch_handle>();
        if (!in_enumeration(wr) || watch_written)
            _fail("watch " + q + " answers " + answer_text(wr, "Watch_result") +
                      (watch_written ? " and writes the out handle" : ""),
                  lines({"watch " + w}));

        calling("open " + w);
        handle = UNTOUCHED_HANDLE;
        Vfs::Open_result const op = _fs.open(p, Vfs::OPEN_MODE_RDONLY, &handle, heap);
        if (!in_enumeration(op))
            _fail("open " + q + " answers " + answer_text(op, "Open_result"), lines({"open " + w}));
        if (op == Vfs::OPEN_OK && handle != UNTOUCHED_HANDLE) {
            calling("close h" + std::to_string(++handles));
            _fs.close(handle);
        } else if (op != Vfs::OPEN_OK && handle != UNTOUCHED_HANDLE) {
            _fail("open " + q + " answers " + answer_text(op, "Open_result") +
                      " and writes the out handle",
                  lines({"open " + w}));
        }
        if (op == Vfs::OPEN_OK && !found)
            _fail("open " + q + " answers OPEN_OK, but stat finds no node",
                  lines({"stat " + w, "open " + w}));

        if (c.expect != Expect::MISSING || found)
            return;
        /* Only where nothing is: nothing can be removed or renamed by the check. */
        calling("unlink " + w);
        Vfs::Unlink_result const ul = _fs.unlink(p);
        if (ul != Vfs::UNLINK_ERR_NO_ENTRY)
            _fail("unlink " + q + " answers " + answer_text(ul, "Unlink_result") +
                      ", but stat finds no node",
                  lines({"stat " + w, "unlink " + w}));
        std::string const to = c.path + "~";
        calling("rename " + w + " " + script_word(to));
        Vfs::Rename_result const rn = _fs.rename(p, to.c_str());
        if (rn != Vfs::RENAME_ERR_NO_ENTRY)
            _fail("rename " + q + " answers " + answer_text(rn, "Rename_result") +
                      ", but stat finds no node at either path",
                  lines({"stat " + w, "rename " + w + " " + script_word(to)}));
    }

    /*
     * Each record of directory `dir` read into a buffer one byte short of
     * the record, one of its size and a larger one, each followed by guard
     * bytes: only the larger two may succeed, each with the record's size,
     * and no byte past the record may change.
     */
    void _records(std::string const &dir) {
        Hosted::Heap &heap = _subject.heap();
        Vfs::Vfs_handle *handle = UNTOUCHED_HANDLE;
        if (_fs.opendir(dir.c_str(), false, &handle, heap) != Vfs::OPENDIR_OK ||
            handle == UNTOUCHED_HANDLE) {
            _tally.tried();
            _fail("opendir " + quoted(dir) + " opens no directory, but it is listed as one",
                  {"opendir " + script_word(dir)});
            return;
        }
        struct Closing {
            Vfs::File_system &fs;
            Vfs::Vfs_handle *handle;
            ~Closing() { fs.close(handle); }
        } const closing{_fs, handle};
        constexpr std::size_t RECORD = sizeof(Vfs::Dirent);
        for (unsigned i = 0; i < MAX_LISTED; ++i) {
            std::uint64_t const seek = std::uint64_t(i) * RECORD;
            std::vector<unsigned char> whole;
            for (std::size_t const size : {RECORD - 1, RECORD, RECORD + GUARD}) {
                _tally.tried();
                Lines const script{"opendir " + script_word(dir), "seek h1 " + std::to_string(seek),
                                   "read h1 " + std::to_string(size), "close h1"};
                std::string const what = "a read of record " + std::to_string(i) + " of " +
                                         quoted(dir) + " into " + std::to_string(size) + " bytes";
                _tally.running(what, {{}, script});
                std::vector<unsigned char> buffer(size + GUARD, FILL);
                std::uint64_t count = UNTOUCHED_COUNT;
                handle->seek(seek);
                _fs.queue_read(handle, size);
                Vfs::Read_result const r = _fs.complete_read(
                    handle, {reinterpret_cast<char *>(buffer.data()), size}, count);
                std::size_t const kept_from = r == Vfs::READ_OK && size >= RECORD ? RECORD : 0;
                std::size_t written = kept_from;
                while (written < buffer.size() && buffer[written] == FILL)
                    ++written;
                if (!in_enumeration(r)) {
                    _fail(what + " answers " + answer_text(r, "Read_result"), script);
                } else if (size < RECORD && r == Vfs::READ_OK) {
                    _fail(what + " answers READ_OK, but a record is " + std::to_string(RECORD) +
                              " bytes",
                          script);
                } else if (size >= RECORD && r != Vfs::READ_OK) {
                    _fail(what + " answers " + name_of(r), script);
                } else if (r == Vfs::READ_OK && count != RECORD) {
                    _fail(what + " counts " + std::to_string(count) + " bytes, not the record's " +
                              std::to_string(RECORD),
                          script);
                } else if (written < buffer.size()) {
                    _fail(what + " writes byte " + std::to_string(written) +
                              (kept_from ? ", past the record's " + std::to_string(RECORD)
                                         : std::string(", but it answers ") + name_of(r)),
                          script);
                }
                if (r != Vfs::READ_OK || size < RECORD)
                    continue;
                if (whole.empty())
                    whole.assign(buffer.begin(), buffer.begin() + RECORD - 1);
                else if (!std::equal(whole.begin(), whole.end(), buffer.begin()))
                    _fail(what + " gives another record than a read into " +
                              std::to_string(RECORD) + " bytes",
                          script);
            }
            if (whole.empty())
                return;
            Vfs::Dirent d;
            std::memset(&d, 0, sizeof d);
            std::memcpy(&d, whole.data(), whole.size());
            std::string const what = "record " + std::to_string(i) + " of " + quoted(dir);
            Lines const script{"opendir " + script_word(dir), "seek h1 " + std::to_string(seek),
                               "read h1 " + std::to_string(RECORD), "close h1"};
            if (d.type > Vfs::dirent_type_of(LAST_NODE_TYPE))
                _fail(what + " has the type " + std::to_string(d.type) +
                          ", neither the end nor a node type plus one",
                      script);
            if (!bytes_are_booleans(d.rwx))
                _fail(what + " has access bytes other than 0 and 1", script);
            std::size_t const nul = d.name_text().size();
            bool zeros = nul < sizeof d.name;
            for (std::size_t k = nul; zeros && k < sizeof d.name; ++k)
                zeros = d.name[k] == 0;
            if (!zeros)
                _fail(what + " has a name that is not a NUL followed by zero bytes to the end",
                      script);
            if (d.type == Vfs::DIRENT_END)
                return;
        }
    }

    Subject &_subject;
    Check_tally &_tally;
    Vfs::File_system &_fs;
};

} // namespace

void check_consistency(Subject &subject, Check_tally &tally) {
    Created_file_system const created(subject, tally);
    Consistency(subject, tally, created.fs()).run();
}
