#include "commands/session.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <sstream>
#include <utility>
#include <variant>

#include <vfs/dirent.h>

#include "base/exception_name.h"
#include "base/limits.h"
#include "base/result_names.h"
#include "base/stop_signals.h"
#include "base/text_format.h"
#include "base/usage_error.h"
#include "commands/command.h"
#include "commands/command_help.h"
#include "commands/command_words.h"
#include "commands/fail_alloc.h"
#include "commands/nothing_raised.h"
#include "plugins/directory_records.h"
#include "plugins/out_parameters.h"

namespace {

using Clock = std::chrono::steady_clock;

/* The byte `read` fills its buffer with. */
constexpr char READ_FILL = static_cast<char>(FILL);

/* The largest buffer `read` gives a plug-in. */
constexpr std::uint64_t MAX_READ = 1 << 20;

// command_for() has limited the line to three words, so fewer than three means the flag was left
// out. Another word than `create` is refused with the usage rather than ignored.
bool create_flag(Words const &w) {
    if (w.size() < 3)
        return false;
    if (w[2] != "create")
        throw Usage_error(usage_message(w[0]));
    return true;
}

// A count still at its marker is told apart from a count of 0 that the plug-in stored.
std::string count_text(std::uint64_t count) {
    return count == UNTOUCHED_COUNT ? "count=untouched" : "count=" + std::to_string(count);
}

} // namespace

Session::Session(Host_env &env, Mounts const &mounts, Backend_control &backend, std::ostream &out)
    : _env(env), _mounts(mounts), _backend(backend), _out(out),
      _usb(backend, env.entrypoint(), [this] { return _file_ready(); }) {}

// The map is ordered by number: with h2 a directory and h3 and h5 files, h3 is asked, through the
// file system that opened it. Having no open file throws, which keeps it apart from false, a file
// that is not ready.
bool Session::_file_ready() {
    /* The first file still open: every libusb file shares the backend's readiness. */
    for (auto const &[number, h] : _handles)
        if (!h.directory)
            return _mounts.all()[h.mount].fs->read_ready(*h.handle);
    throw Usage_error("no file is open to wait on (open the libusb file first)");
}

// Unlike the callback given to _usb, this serves what is pending first, so that the answer takes
// in events that have already come. The place is that of the last command that ran.
bool Session::file_ready() {
    _serve_pending(_place);
    return _file_ready();
}

// Each handle goes back to the file system that opened it, whatever is current now. Emptying the
// map afterwards keeps a second call from closing them again.
void Session::close_all() {
    for (auto const &[number, h] : _handles)
        _mounts.all()[h.mount].fs->close(h.handle);
    _handles.clear();
}

// Gives the map's iterator rather than the handle, so that _close() can erase the entry with it.
// It does not return end(): a word that names no open handle throws.
std::map<unsigned, Session::Open_handle>::iterator Session::_handle_arg(std::string const &word) {
    /* "h" and a handle's number in plain decimal, as they are printed. */
    std::uint64_t number = 0;
    if (!numbered_word(word, 'h', number))
        throw Usage_error("'" + cut_for_message(word) + "' is no handle (h1, h2, ...)");
    // The word may hold a 64-bit number but the key is unsigned: without the range check,
    // h4294967297 would be narrowed to 1, where unsigned has 32 bits, and find h1.
    auto const it =
        number <= UINT_MAX ? _handles.find(static_cast<unsigned>(number)) : _handles.end();
    if (it == _handles.end())
        throw Usage_error("unknown handle " + cut_for_message(word));
    return it;
}

// A raw address can differ from run to run, so one that belongs to a mounted file system or an
// open handle is printed by its name, such as fs0 or h2. Any other value is printed in
// hexadecimal: 255 gives 0xff.
std::string Session::_address(std::uint64_t address) const {
    for (std::size_t i = 0; i < _mounts.all().size(); ++i)
        if (reinterpret_cast<std::uintptr_t>(_mounts.all()[i].fs) == address)
            return "fs" + std::to_string(i);
    for (auto const &[number, h] : _handles)
        if (reinterpret_cast<std::uintptr_t>(h.handle) == address)
            return "h" + std::to_string(number);
    std::ostringstream s;
    s << "0x" << std::hex << address;
    return s.str();
}

void Session::_register(char const *result, Vfs::Vfs_handle *handle, bool directory,
                        std::ostream &out) {
    unsigned const number = _next_handle++;
    _handles[number] = {handle, _current, directory};
    out << result << " h" << number << '\n';
}

std::span<Command const> Session::commands() {
    /* Waiting is a client's own in a mount: it polls the file. */
    constexpr std::string_view WAITS = "a client waits by polling the file";
    static std::string const wait_summary =
        "serve signals until hN is read-ready (" + std::to_string(DEFAULT_WAIT_MS) + " ms)";
    static std::string const open_summary =
        "open a file in MODE, handed on (default " + std::to_string(Vfs::OPEN_MODE_RDONLY) + ")";
    static Command const table[] = {
        {"mounts", "list the mounted file systems", 0, 0,
         [](Session &s, Words const &, std::ostream &out) { s._list_mounts(out); }},
        {"use N", "send the following commands to file system N", 1, 1,
         [](Session &s, Words const &w, std::ostream &out) { s._use(w, out); }},
        {"stat PATH", "size, type, access, inode, device and time", 1, 1,
         [](Session &s, Words const &w, std::ostream &out) { s._stat(w, out); }},
        {"directory PATH", "whether PATH is a directory", 1, 1,
         [](Session &s, Words const &w, std::ostream &out) {
             out << "directory=" << s._fs().directory(w[1].c_str()) << '\n';
         }},
        {"num_dirent PATH", "the number of entries of directory PATH", 1, 1,
         [](Session &s, Words const &w, std::ostream &out) {
             out << "num_dirent=" << s._fs().num_dirent(w[1].c_str()) << '\n';
         }},
        {"leaf_path PATH", "the file system's leaf of PATH", 1, 1,
         [](Session &s, Words const &w, std::ostream &out) { s._leaf_path(w, out); }},
        {"unlink PATH", "remove PATH", 1, 1,
         [](Session &s, Words const &w, std::ostream &out) {
             out << name_of(s._fs().unlink(w[1].c_str())) << '\n';
         }},
        {"rename FROM TO", "rename FROM to TO", 2, 2,
         [](Session &s, Words const &w, std::ostream &out) {
             out << name_of(s._fs().rename(w[1].c_str(), w[2].c_str())) << '\n';
         }},
        {"watch PATH", "watch PATH for changes", 1, 1,
         [](Session &s, Words const &w, std::ostream &out) { s._watch(w, out); }},
        {"open PATH [MODE]", open_summary, 1, 2,
         [](Session &s, Words const &w, std::ostream &out) { s._open(w, out); }},
        {"opendir PATH [create]", "open a directory, creating it with create", 1, 2,
         [](Session &s, Words const &w, std::ostream &out) { s._opendir(w, false, out); }},
        {"mkdir PATH", "create directory PATH: opendir create, close", 1, 1,
         [](Session &s, Words const &w, std::ostream &out) { s._mkdir(w, out); }},
        {"openlink PATH [create]", "open a symbolic link, creating it with create", 1, 2,
         [](Session &s, Words const &w, std::ostream &out) { s._opendir(w, true, out); }},
        {"seek hN OFFSET", "set hN's position", 2, 2,
         [](Session &s, Words const &w, std::ostream &out) { s._seek(w, out); }},
        {"read hN SIZE", "read up to SIZE bytes at hN's position", 2, 2,
         [](Session &s, Words const &w, std::ostream &out) { s._read(w, out); }},
        {"write hN TEXT",
         "write TEXT at hN's position",
         2,
         2,
         [](Session &s, Words const &w, std::ostream &out) { s._write(w, out); },
         EVERYWHERE,
         {},
         {},
         true},
        {"ready hN", "whether hN is read-ready and write-ready", 1, 1,
         [](Session &s, Words const &w, std::ostream &out) { s._ready(w, out); }},
        {"notify hN", "ask to be woken when hN turns read-ready", 1, 1,
         [](Session &s, Words const &w, std::ostream &out) { s._notify(w, out); }},
        {"sync hN", "sync hN", 1, 1,
         [](Session &s, Words const &w, std::ostream &out) { s._sync(w, out); }},
        {"truncate hN LENGTH", "truncate hN's file to LENGTH bytes", 2, 2,
         [](Session &s, Words const &w, std::ostream &out) { s._truncate(w, out); }},
        {"touch hN [SECONDS]", "set hN's modification time (default now)", 1, 2,
         [](Session &s, Words const &w, std::ostream &out) { s._touch(w, out); }},
        {"close hN", "close hN", 1, 1,
         [](Session &s, Words const &w, std::ostream &out) { s._close(w, out); }},
        {"ls PATH", "list a directory", 1, 1,
         [](Session &s, Words const &w, std::ostream &out) { s._ls(w, out); }},
        {"wait hN [TIMEOUT_MS]", wait_summary, 1, 2,
         [](Session &s, Words const &w, std::ostream &out) { s._wait(w, out); }, NOT_IN_CONTROL,
         WAITS},
        {"usb-event", "make the backend raise one I/O event now", 0, 0,
         [](Session &s, Words const &, std::ostream &out) { s._usb_event(out); }},
        {"handle-events",
         "run the backend's event handling; prints the\n"
         "transfers it completed (tN complete ...)",
         0, 0, [](Session &s, Words const &, std::ostream &out) { s._usb.handle_events(out); }},
        {"fail-alloc N ram|caps", "fail the Nth allocation from now", 2, 2,
         [](Session &s, Words const &w, std::ostream &out) { s._fail_alloc(w, out); }},
        {"help [COMMAND]", "list the commands, or show one", 0, 1,
         [](Session &s, Words const &w, std::ostream &out) { s._help(w, out); }},
        {"quit", "end the run (at the prompt Ctrl-D does too)", 0, 0,
         [](Session &s, Words const &, std::ostream &) { s._ended = true; }, NOT_IN_CONTROL,
         "a client ends its conversation by closing the file"},
        {"exit", "the same as quit", 0, 0,
         [](Session &s, Words const &, std::ostream &) { s._ended = true; }, NOT_IN_CONTROL,
         "a client ends its conversation by closing the file"},
    };
    return table;
}

bool Session::execute(Words const &words, Place place) {
    return execute(words, place, _out);
}

bool Session::execute(Words const &words, Place place, std::ostream &out) {
    _serve_pending(place);
    if (words.empty())
        return true;
    Command const &command = command_for(words, place);
    _ended = false;
    _place = place;
    try {
        if (auto const *const run = std::get_if<Command::Session_handler>(&command.run))
            (*run)(*this, words, out);
        else
            std::get<Command::Usb_handler>(command.run)(_usb, words, out);
    } catch (Usage_error const &) {
        throw;
    } catch (Nothing_raised const &) {
        throw;
    } catch (Stop_signals::Stopped const &) {
        out.flush();
        throw;
    } catch (...) {
        out << "exception " << exception_name(std::current_exception()) << '\n';
    }
    out.flush();
    return !_ended;
}

bool Session::run_line(std::string_view line, Place place, std::ostream &out,
                       std::size_t *file_system) {
    /* The caller's file system while the line runs; the session's again after. */
    struct Choosing {
        Session &s;
        std::size_t *const file_system;
        std::size_t const current;
        bool const chosen;
        ~Choosing() {
            if (!file_system)
                return;
            *file_system = std::exchange(s._current, current);
            s._chosen = chosen;
        }
    } const choosing{*this, file_system,
                     file_system ? std::exchange(_current, *file_system) : _current, _chosen};
    /* Every command's form is checked before the first runs: a line that cannot run runs nothing.
     */
    std::vector<Words> commands;
    for (Command_text const &c : split_commands(line)) {
        commands.push_back(split_command_words(c.text));
        command_for(commands.back(), place);
    }
    for (Words const &words : commands)
        if (!execute(words, place, out))
            return false;
    return true;
}

/*
 * The signals pending now, then one ready descriptor (a Ctrl-C that came
 * meanwhile), without waiting for either. A control file's line runs inside
 * the request that wrote it, with no terminal to stop it from: a descriptor
 * looked at there would be the mount's own, its next request served nested
 * in this one, or a stop, which the mount's loop serves as soon as the line
 * is answered.
 */
void Session::_serve_pending(Place place) {
    _env.entrypoint().dispatch_pending();
    // A stop signal found here can throw Stopped, and then the new command has not begun.
    if (place != Place::CONTROL)
        _env.entrypoint().wait_and_dispatch(std::chrono::milliseconds(0));
}

void Session::_list_mounts(std::ostream &out) {
    for (std::size_t i = 0; i < _mounts.all().size(); ++i)
        out << "fs" << i << ' ' << _mounts.all()[i].fs->type() << '\n';
}

void Session::_use(Words const &w, std::ostream &out) {
    std::uint64_t const n = parse_number(w[1], "the file-system number");
    if (n >= _mounts.all().size())
        throw Usage_error("no file system fs" + cut_for_message(w[1]));
    _current = n;
    _chosen = true;
    out << "using fs" << n << '\n';
}

void Session::_seek(Words const &w, std::ostream &out) {
    Open_handle &h = _handle_arg(w[1])->second;
    std::uint64_t const offset = parse_number(w[2], "the offset");
    h.handle->seek(offset);
    out << "seek " << w[1] << ' ' << offset << '\n';
}

void Session::_ready(Words const &w, std::ostream &out) {
    Open_handle &h = _handle_arg(w[1])->second;
    Vfs::File_system &hfs = *_mounts.all()[h.mount].fs;
    out << "read_ready=" << hfs.read_ready(*h.handle)
        << " write_ready=" << hfs.write_ready(*h.handle) << '\n';
}

void Session::_notify(Words const &w, std::ostream &out) {
    Open_handle &h = _handle_arg(w[1])->second;
    out << "notify_read_ready=" << _mounts.all()[h.mount].fs->notify_read_ready(h.handle) << '\n';
}

void Session::_sync(Words const &w, std::ostream &out) {
    Open_handle &h = _handle_arg(w[1])->second;
    Vfs::File_system &hfs = *_mounts.all()[h.mount].fs;
    hfs.queue_sync(h.handle);
    out << name_of(hfs.complete_sync(h.handle)) << '\n';
}

void Session::_truncate(Words const &w, std::ostream &out) {
    Open_handle &h = _handle_arg(w[1])->second;
    std::uint64_t const length = parse_number(w[2], "the length");
    out << name_of(_mounts.all()[h.mount].fs->ftruncate(h.handle, length)) << '\n';
}

void Session::_touch(Words const &w, std::ostream &out) {
    Open_handle &h = _handle_arg(w[1])->second;
    std::uint64_t const seconds = w.size() > 2 ? parse_number(w[2], "the time")
                                               : static_cast<std::uint64_t>(std::time(nullptr));
    if (seconds > INT64_MAX)
        throw Usage_error("touch: SECONDS is at most " + std::to_string(INT64_MAX));
    Vfs::Timestamp const time{static_cast<std::int64_t>(seconds)};
    out << "update_modification_timestamp="
        << _mounts.all()[h.mount].fs->update_modification_timestamp(h.handle, time) << '\n';
}

void Session::_mkdir(Words const &w, std::ostream &out) {
    Vfs::Vfs_handle *handle = UNTOUCHED_HANDLE;
    Vfs::Opendir_result const r = _fs().opendir(w[1].c_str(), true, &handle, _env.heap());
    out << name_of(r);
    if (r == Vfs::OPENDIR_OK && handle != UNTOUCHED_HANDLE)
        _fs().close(handle);
    else
        out << " handle=" << (handle == UNTOUCHED_HANDLE ? "untouched" : "written");
    out << '\n';
}

void Session::_close(Words const &w, std::ostream &out) {
    auto const it = _handle_arg(w[1]);
    Open_handle const h = it->second;
    _handles.erase(it);
    _mounts.all()[h.mount].fs->close(h.handle);
    out << "closed " << w[1] << '\n';
}

void Session::_usb_event(std::ostream &out) {
    if (_backend.raise_io_event()) {
        out << "raised\n";
        return;
    }
    char const *const why =
        _backend.makes_up_events() ? "no device plugged yet" : "unsupported by this backend";
    /* A control file's writer learns from its write alone that nothing happened. */
    if (_place == Place::CONTROL)
        throw Nothing_raised(why);
    out << why << '\n';
}

void Session::_fail_alloc(Words const &w, std::ostream &out) {
    Fail_alloc const f = fail_alloc_of(w[1], w[2]);
    _env.heap().fail_nth(f.n, f.fault);
    out << "armed\n";
}

void Session::_stat(Words const &w, std::ostream &out) {
    Vfs::Directory_service::Stat st;
    std::memset(&st, FILL, sizeof(st));
    Vfs::Stat_result const r = _fs().stat(w[1].c_str(), st);
    out << name_of(r);
    if (r == Vfs::STAT_OK)
        out << " type=" << name_of(st.node_type) << " rwx=" << rwx_of(st.rwx) << " size=" << st.size
            << " inode=" << st.inode;
    out << " device=" << _address(st.device);
    if (r == Vfs::STAT_OK)
        out << " mtime=" << st.modification_time.value;
    out << '\n';
}

void Session::_leaf_path(Words const &w, std::ostream &out) {
    char const *const r = _fs().leaf_path(w[1].c_str());
    if (r == w[1].c_str())
        out << "leaf_path=same\n";
    else if (!r)
        out << "leaf_path=null\n";
    else
        out << "leaf_path=" << quoted(r) << '\n';
}

void Session::_watch(Words const &w, std::ostream &out) {
    Vfs::Vfs_watch_handle *handle = untouched<Vfs::Vfs_watch_handle>();
    Vfs::Watch_result const r = _fs().watch(w[1].c_str(), &handle, _env.heap());
    bool const written = handle != untouched<Vfs::Vfs_watch_handle>();
    out << name_of(r) << " handle=" << (written ? "written" : "untouched") << '\n';
    /* vfs-host keeps no watch: the handle a watch made goes back at once. */
    if (r == Vfs::WATCH_OK && written)
        _fs().close(handle);
}

void Session::_open(Words const &w, std::ostream &out) {
    std::uint64_t const mode =
        w.size() > 2 ? parse_number(w[2], "the mode") : std::uint64_t{Vfs::OPEN_MODE_RDONLY};
    if (mode > UINT32_MAX)
        throw Usage_error("open: MODE is a 32-bit number");
    Vfs::Vfs_handle *handle = UNTOUCHED_HANDLE;
    Vfs::Open_result const r =
        _fs().open(w[1].c_str(), static_cast<std::uint32_t>(mode), &handle, _env.heap());
    if (r == Vfs::OPEN_OK && handle != UNTOUCHED_HANDLE)
        return _register("OPEN_OK", handle, false, out);
    out << name_of(r) << " handle=" << (handle == UNTOUCHED_HANDLE ? "untouched" : "written")
        << '\n';
}

void Session::_opendir(Words const &w, bool link, std::ostream &out) {
    bool const create = create_flag(w);
    Vfs::Vfs_handle *handle = UNTOUCHED_HANDLE;
    bool const written = [&] {
        if (link) {
            Vfs::Openlink_result const r =
                _fs().openlink(w[1].c_str(), create, &handle, _env.heap());
            out << name_of(r);
        } else {
            Vfs::Opendir_result const r = _fs().opendir(w[1].c_str(), create, &handle, _env.heap());
            if (r == Vfs::OPENDIR_OK && handle != UNTOUCHED_HANDLE) {
                _register("OPENDIR_OK", handle, true, out);
                return true;
            }
            out << name_of(r);
        }
        return false;
    }();
    if (!written)
        out << " handle=" << (handle == UNTOUCHED_HANDLE ? "untouched" : "written") << '\n';
}

void Session::_read(Words const &w, std::ostream &out) {
    Open_handle &h = _handle_arg(w[1])->second;
    std::uint64_t const size = parse_number(w[2], "the size");
    if (size > MAX_READ)
        throw Usage_error("read: SIZE is at most " + std::to_string(MAX_READ));
    /* Filled, with guard bytes behind it, so that a byte written past the count shows. */
    std::string buffer(size + GUARD, READ_FILL);
    std::uint64_t count = UNTOUCHED_COUNT;
    Vfs::File_system &hfs = *_mounts.all()[h.mount].fs;
    hfs.queue_read(h.handle, size);
    Vfs::Read_result const r = hfs.complete_read(h.handle, {buffer.data(), size}, count);
    out << name_of(r) << ' ' << count_text(count);
    if (r == Vfs::READ_OK && h.directory && size >= sizeof(Vfs::Dirent) &&
        count >= sizeof(Vfs::Dirent) && count != UNTOUCHED_COUNT) {
        Vfs::Dirent d;
        std::memcpy(&d, buffer.data(), sizeof(d));
        out << " fileno=" << _address(d.fileno) << " type=" << d.type << " rwx=" << rwx_of(d.rwx)
            << " name=" << quoted(d.name_text());
    } else if (r == Vfs::READ_OK && !h.directory && count != UNTOUCHED_COUNT && count > 0 &&
               count <= size) {
        /* A file's bytes as a quoted word, in the syntax `write` takes them back. */
        out << " data=" << quoted(std::string_view(buffer.data(), count));
    }
    std::uint64_t const counted =
        r == Vfs::READ_OK && count != UNTOUCHED_COUNT && count <= size ? count : 0;
    if (buffer.find_first_not_of(READ_FILL, counted) != std::string::npos)
        out << " past_count=written";
    out << '\n';
}

void Session::_write(Words const &w, std::ostream &out) {
    Open_handle &h = _handle_arg(w[1])->second;
    std::uint64_t count = UNTOUCHED_COUNT;
    Vfs::Write_result const r =
        _mounts.all()[h.mount].fs->write(h.handle, {w[2].data(), w[2].size()}, count);
    out << name_of(r) << ' ' << count_text(count) << '\n';
}

void Session::_ls(Words const &w, std::ostream &out) {
    Records_read const l = list(w[1], [&out](Vfs::Dirent const &d) {
        out << name_of(d.node_type()) << ' ' << rwx_of(d.rwx) << ' ' << d.name_text() << '\n';
    });
    if (l.opened != Vfs::OPENDIR_OK)
        out << name_of(l.opened) << '\n';
    else if (!l.handed)
        out << name_of(l.opened) << " handle=untouched\n";
    else if (l.read != Vfs::READ_OK)
        out << name_of(l.read) << '\n';
}

Records_read Session::list(std::string const &path,
                           std::function<void(Vfs::Dirent const &)> const &entry) {
    // Reads from the current file system and enters nothing in the handle map, so a listing uses
    // up no handle number.
    return read_records(_fs(), path.c_str(), _env.heap(), entry);
}

std::string Session::chosen_file_system() const {
    // Empty until a `use` has succeeded, although commands already go to the file system at
    // _current.
    return _chosen ? "fs" + std::to_string(_current) : "";
}

std::vector<std::string> Session::file_system_numbers() const {
    std::vector<std::string> numbers;
    for (std::size_t i = 0; i < _mounts.all().size(); ++i)
        numbers.push_back(std::to_string(i));
    return numbers;
}

std::vector<std::string> Session::handle_names() const {
    std::vector<std::string> names;
    for (auto const &[number, h] : _handles)
        names.push_back("h" + std::to_string(number));
    return names;
}

void Session::_wait(Words const &w, std::ostream &out) {
    Open_handle &h = _handle_arg(w[1])->second;
    std::uint64_t const timeout_ms =
        w.size() > 2 ? parse_number(w[2], "the timeout") : DEFAULT_WAIT_MS;
    if (timeout_ms > LONGEST_MS)
        throw Usage_error("wait: TIMEOUT_MS is at most " + std::to_string(LONGEST_MS));
    Vfs::File_system &hfs = *_mounts.all()[h.mount].fs;
    auto const start = Clock::now();
    auto const deadline = start + std::chrono::milliseconds(timeout_ms);
    while (!hfs.read_ready(*h.handle)) {
        auto const now = Clock::now();
        if (now >= deadline) {
            out << "timeout after " << timeout_ms << " ms\n";
            _wait_timeouts++;
            return;
        }
        _env.entrypoint().wait_and_dispatch(
            std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    }
    auto const ready = Clock::now();
    /*
     * From the backend's last raise to the wake-up it caused, each raise once:
     * that wake-up may have come before the wait, while the signals pending
     * before the command were served.
     */
    auto const raised = _backend.last_raise();
    auto const woken = _env.user().last_wake_up();
    if (raised != Clock::time_point{} && raised != _measured_raise && woken >= raised) {
        _measured_raise = raised;
        _latencies_us.push_back(std::chrono::duration<double, std::micro>(woken - raised).count());
    }
    out << "ready after "
        << std::chrono::duration_cast<std::chrono::microseconds>(ready - start).count() << " us\n";
}

void Session::_help(Words const &w, std::ostream &out) {
    if (w.size() == 1) {
        out << commands_help();
        return;
    }
    std::string const line = command_help(w[1]);
    if (line.empty())
        throw Usage_error("help: " + unknown_command(w[1]));
    out << line;
}
