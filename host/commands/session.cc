#include "commands/session.h"

#include <climits>
#include <cstring>
#include <sstream>

#include <vfs/dirent.h>

#include "cli/stop_signals.h"
#include "commands/command_help.h"
#include "commands/command_words.h"
#include "commands/exception_name.h"
#include "commands/fail_alloc.h"
#include "commands/result_names.h"
#include "commands/text_format.h"
#include "commands/usage_error.h"

namespace {

using Clock = std::chrono::steady_clock;

/* Out-arguments start as these; a value still equal afterwards was left alone. */
constexpr std::uint64_t COUNT_SENTINEL = 0x5eed5eed5eed5eedull;

template <typename T>
T *pointer_sentinel() {
    return reinterpret_cast<T *>(std::uintptr_t(0x5eed5eed5eed5ee0ull));
}

/* The largest buffer `read` gives a plug-in. */
constexpr std::uint64_t MAX_READ = 1 << 20;

/* The longest `wait`: a day. */
constexpr std::uint64_t MAX_WAIT_MS = 24ull * 60 * 60 * 1000;

bool create_flag(std::vector<std::string> const &w, char const *usage) {
    if (w.size() < 3)
        return false;
    if (w[2] != "create")
        throw Usage_error(std::string("usage: ") + usage);
    return true;
}

std::string count_text(std::uint64_t count) {
    return count == COUNT_SENTINEL ? "count=untouched" : "count=" + std::to_string(count);
}

} // namespace

Session::Session(Host_env &env, Mounts const &mounts, Backend_control &backend, std::ostream &out)
    : _env(env), _mounts(mounts), _backend(backend), _out(out),
      _usb(
          backend, env.entrypoint(), [this] { return _file_ready(); }, out) {}

bool Session::_file_ready() {
    /* The first file still open: every libusb file shares the backend's readiness. */
    for (auto const &[number, h] : _handles)
        if (!h.directory)
            return _mounts.all()[h.mount].fs->read_ready(*h.handle);
    throw Usage_error("no file is open to wait on (open the libusb file first)");
}

void Session::close_all() {
    for (auto const &[number, h] : _handles)
        _mounts.all()[h.mount].fs->close(h.handle);
    _handles.clear();
}

std::map<unsigned, Session::Open_handle>::iterator Session::_handle_arg(std::string const &word) {
    /* "h" and a handle's number in plain decimal, as they are printed. */
    std::uint64_t number = 0;
    if (!numbered_word(word, 'h', number))
        throw Usage_error("'" + word + "' is no handle (h1, h2, ...)");
    auto const it =
        number <= UINT_MAX ? _handles.find(static_cast<unsigned>(number)) : _handles.end();
    if (it == _handles.end())
        throw Usage_error("unknown handle " + word);
    return it;
}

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

void Session::_register(char const *result, Vfs::Vfs_handle *handle, bool directory) {
    unsigned const number = _next_handle++;
    _handles[number] = {handle, _current, directory};
    _out << result << " h" << number << '\n';
}

bool Session::execute(Words const &words) {
    _serve_pending();
    if (words.empty())
        return true;
    if ((words[0] == "quit" || words[0] == "exit") && words.size() == 1)
        return false;
    try {
        _run(words);
    } catch (Usage_error const &) {
        throw;
    } catch (Stop_signals::Stopped const &) {
        _out.flush();
        throw;
    } catch (...) {
        _out << "exception " << exception_name(std::current_exception()) << '\n';
    }
    _out.flush();
    return true;
}

/*
 * The signals pending now, then one ready descriptor (a Ctrl-C that came
 * meanwhile), without waiting for either.
 */
void Session::_serve_pending() {
    _env.entrypoint().dispatch_pending();
    _env.entrypoint().wait_and_dispatch(std::chrono::milliseconds(0));
}

void Session::_run(Words const &w) {
    std::string const &c = w[0];
    /* A path is handed on as a C string: a NUL in it would cut it short unseen. */
    for (std::size_t i = 1; i < w.size(); ++i)
        if (w[i].find('\0') != std::string::npos && !(c == "write" && i == 2))
            throw Usage_error("a NUL character may stand only in write's TEXT");
    if (_usb.execute(w))
        return;
    auto fs = [this]() -> Vfs::File_system & { return _fs(); };

    if (c == "mounts") {
        expect_args(w, 0, 0, "mounts");
        for (std::size_t i = 0; i < _mounts.all().size(); ++i)
            _out << "fs" << i << ' ' << _mounts.all()[i].fs->type() << '\n';
    } else if (c == "use") {
        expect_args(w, 1, 1, "use N");
        std::uint64_t const n = parse_number(w[1], "the file-system number");
        if (n >= _mounts.all().size())
            throw Usage_error("no file system fs" + w[1]);
        _current = n;
        _out << "using fs" << n << '\n';
    } else if (c == "stat") {
        _stat(w);
    } else if (c == "directory") {
        expect_args(w, 1, 1, "directory PATH");
        _out << "directory=" << fs().directory(w[1].c_str()) << '\n';
    } else if (c == "num_dirent") {
        expect_args(w, 1, 1, "num_dirent PATH");
        _out << "num_dirent=" << fs().num_dirent(w[1].c_str()) << '\n';
    } else if (c == "leaf_path") {
        _leaf_path(w);
    } else if (c == "unlink") {
        expect_args(w, 1, 1, "unlink PATH");
        _out << name_of(fs().unlink(w[1].c_str())) << '\n';
    } else if (c == "rename") {
        expect_args(w, 2, 2, "rename FROM TO");
        _out << name_of(fs().rename(w[1].c_str(), w[2].c_str())) << '\n';
    } else if (c == "watch") {
        _watch(w);
    } else if (c == "open") {
        _open(w);
    } else if (c == "opendir") {
        _opendir(w, false);
    } else if (c == "openlink") {
        _opendir(w, true);
    } else if (c == "seek") {
        expect_args(w, 2, 2, "seek hN OFFSET");
        Open_handle &h = _handle_arg(w[1])->second;
        std::uint64_t const offset = parse_number(w[2], "the offset");
        h.handle->seek(offset);
        _out << "seek " << w[1] << ' ' << offset << '\n';
    } else if (c == "read") {
        _read(w);
    } else if (c == "write") {
        _write(w);
    } else if (c == "ready") {
        expect_args(w, 1, 1, "ready hN");
        Open_handle &h = _handle_arg(w[1])->second;
        Vfs::File_system &hfs = *_mounts.all()[h.mount].fs;
        _out << "read_ready=" << hfs.read_ready(*h.handle)
             << " write_ready=" << hfs.write_ready(*h.handle) << '\n';
    } else if (c == "notify") {
        expect_args(w, 1, 1, "notify hN");
        Open_handle &h = _handle_arg(w[1])->second;
        _out << "notify_read_ready=" << _mounts.all()[h.mount].fs->notify_read_ready(h.handle)
             << '\n';
    } else if (c == "sync") {
        expect_args(w, 1, 1, "sync hN");
        Open_handle &h = _handle_arg(w[1])->second;
        Vfs::File_system &hfs = *_mounts.all()[h.mount].fs;
        hfs.queue_sync(h.handle);
        _out << name_of(hfs.complete_sync(h.handle)) << '\n';
    } else if (c == "truncate") {
        expect_args(w, 2, 2, "truncate hN LENGTH");
        Open_handle &h = _handle_arg(w[1])->second;
        std::uint64_t const length = parse_number(w[2], "the length");
        _out << name_of(_mounts.all()[h.mount].fs->ftruncate(h.handle, length)) << '\n';
    } else if (c == "close") {
        expect_args(w, 1, 1, "close hN");
        auto const it = _handle_arg(w[1]);
        Open_handle const h = it->second;
        _handles.erase(it);
        _mounts.all()[h.mount].fs->close(h.handle);
        _out << "closed " << w[1] << '\n';
    } else if (c == "ls") {
        _ls(w);
    } else if (c == "wait") {
        _wait(w);
    } else if (c == "usb-event") {
        expect_args(w, 0, 0, "usb-event");
        _out << (_backend.raise_io_event()    ? "raised"
                 : _backend.makes_up_events() ? "no device plugged yet"
                                              : "unsupported by this backend")
             << '\n';
    } else if (c == "handle-events") {
        expect_args(w, 0, 0, "handle-events");
        _usb.handle_events();
    } else if (c == "help") {
        _help(w);
    } else if (c == "quit" || c == "exit") {
        throw Usage_error("usage: " + c); /* with no argument it ended the run */
    } else if (c == "fail-alloc") {
        expect_args(w, 2, 2, "fail-alloc N ram|caps");
        Fail_alloc const f = fail_alloc_of(w[1], w[2]);
        _env.heap().fail_nth(f.n, f.fault);
        _out << "armed\n";
    } else {
        throw Usage_error("unknown command '" + c + "' (vfs-host --help lists them)");
    }
}

void Session::_stat(Words const &w) {
    expect_args(w, 1, 1, "stat PATH");
    Vfs::Directory_service::Stat st;
    std::memset(&st, 0xa5, sizeof(st));
    Vfs::Stat_result const r = _fs().stat(w[1].c_str(), st);
    _out << name_of(r);
    if (r == Vfs::STAT_OK)
        _out << " type=" << name_of(st.node_type) << " rwx=" << rwx_of(st.rwx)
             << " size=" << st.size << " inode=" << st.inode;
    _out << " device=" << _address(st.device);
    if (r == Vfs::STAT_OK)
        _out << " mtime=" << st.modification_time.value;
    _out << '\n';
}

void Session::_leaf_path(Words const &w) {
    expect_args(w, 1, 1, "leaf_path PATH");
    char const *const r = _fs().leaf_path(w[1].c_str());
    if (r == w[1].c_str())
        _out << "leaf_path=same\n";
    else if (!r)
        _out << "leaf_path=null\n";
    else
        _out << "leaf_path=" << quoted(r) << '\n';
}

void Session::_watch(Words const &w) {
    expect_args(w, 1, 1, "watch PATH");
    Vfs::Vfs_watch_handle *handle = pointer_sentinel<Vfs::Vfs_watch_handle>();
    Vfs::Watch_result const r = _fs().watch(w[1].c_str(), &handle, _env.heap());
    _out << name_of(r) << " handle="
         << (handle == pointer_sentinel<Vfs::Vfs_watch_handle>() ? "untouched" : "written") << '\n';
}

void Session::_open(Words const &w) {
    expect_args(w, 1, 2, "open PATH [MODE]");
    std::uint64_t const mode = w.size() > 2 ? parse_number(w[2], "the mode") : 0;
    if (mode > UINT32_MAX)
        throw Usage_error("open: MODE is a 32-bit number");
    Vfs::Vfs_handle *handle = pointer_sentinel<Vfs::Vfs_handle>();
    Vfs::Open_result const r =
        _fs().open(w[1].c_str(), static_cast<std::uint32_t>(mode), &handle, _env.heap());
    if (r == Vfs::OPEN_OK && handle != pointer_sentinel<Vfs::Vfs_handle>())
        return _register("OPEN_OK", handle, false);
    _out << name_of(r)
         << " handle=" << (handle == pointer_sentinel<Vfs::Vfs_handle>() ? "untouched" : "written")
         << '\n';
}

void Session::_opendir(Words const &w, bool link) {
    char const *const usage = link ? "openlink PATH [create]" : "opendir PATH [create]";
    expect_args(w, 1, 2, usage);
    bool const create = create_flag(w, usage);
    Vfs::Vfs_handle *handle = pointer_sentinel<Vfs::Vfs_handle>();
    bool const written = [&] {
        if (link) {
            Vfs::Openlink_result const r =
                _fs().openlink(w[1].c_str(), create, &handle, _env.heap());
            _out << name_of(r);
        } else {
            Vfs::Opendir_result const r = _fs().opendir(w[1].c_str(), create, &handle, _env.heap());
            if (r == Vfs::OPENDIR_OK && handle != pointer_sentinel<Vfs::Vfs_handle>()) {
                _register("OPENDIR_OK", handle, true);
                return true;
            }
            _out << name_of(r);
        }
        return false;
    }();
    if (!written)
        _out << " handle="
             << (handle == pointer_sentinel<Vfs::Vfs_handle>() ? "untouched" : "written") << '\n';
}

void Session::_read(Words const &w) {
    expect_args(w, 2, 2, "read hN SIZE");
    Open_handle &h = _handle_arg(w[1])->second;
    std::uint64_t const size = parse_number(w[2], "the size");
    if (size > MAX_READ)
        throw Usage_error("read: SIZE is at most " + std::to_string(MAX_READ));
    std::string buffer(size, '\0');
    std::uint64_t count = COUNT_SENTINEL;
    Vfs::File_system &hfs = *_mounts.all()[h.mount].fs;
    hfs.queue_read(h.handle, size);
    Vfs::Read_result const r = hfs.complete_read(h.handle, {buffer.data(), size}, count);
    _out << name_of(r) << ' ' << count_text(count);
    if (r == Vfs::READ_OK && h.directory && size >= sizeof(Vfs::Dirent) &&
        count >= sizeof(Vfs::Dirent) && count != COUNT_SENTINEL) {
        Vfs::Dirent d;
        std::memcpy(&d, buffer.data(), sizeof(d));
        _out << " fileno=" << _address(d.fileno) << " type=" << d.type << " rwx=" << rwx_of(d.rwx)
             << " name=" << quoted(std::string_view(d.name, strnlen(d.name, sizeof(d.name))));
    } else if (r == Vfs::READ_OK && !h.directory && count != COUNT_SENTINEL && count > 0 &&
               count <= size) {
        /* A file's bytes as a quoted word, in the syntax `write` takes them back. */
        _out << " data=" << quoted(std::string_view(buffer.data(), count));
    }
    _out << '\n';
}

void Session::_write(Words const &w) {
    expect_args(w, 2, 2, "write hN TEXT");
    Open_handle &h = _handle_arg(w[1])->second;
    std::uint64_t count = COUNT_SENTINEL;
    Vfs::Write_result const r =
        _mounts.all()[h.mount].fs->write(h.handle, {w[2].data(), w[2].size()}, count);
    _out << name_of(r) << ' ' << count_text(count) << '\n';
}

void Session::_ls(Words const &w) {
    expect_args(w, 1, 1, "ls PATH");
    Listing const l = list(w[1], [this](Vfs::Dirent const &d) {
        _out << name_of(static_cast<Vfs::Node_type>(d.type - 1)) << ' ' << rwx_of(d.rwx) << ' '
             << std::string_view(d.name, strnlen(d.name, sizeof(d.name))) << '\n';
    });
    if (l.opened != Vfs::OPENDIR_OK)
        _out << name_of(l.opened) << '\n';
    else if (l.read != Vfs::READ_OK)
        _out << name_of(l.read) << '\n';
}

Session::Listing Session::list(std::string const &path,
                               std::function<void(Vfs::Dirent const &)> const &entry) {
    Vfs::Vfs_handle *handle = nullptr;
    Vfs::File_system &fs = _fs();
    Listing l{fs.opendir(path.c_str(), false, &handle, _env.heap()), Vfs::READ_OK};
    if (l.opened != Vfs::OPENDIR_OK)
        return l;
    struct Closing {
        Vfs::File_system &fs;
        Vfs::Vfs_handle *handle;
        ~Closing() { fs.close(handle); }
    } const closing{fs, handle};
    /* A listing ends at its end entry; a directory that never ends one is cut. */
    constexpr unsigned MAX_ENTRIES = 4096;
    for (unsigned i = 0; i < MAX_ENTRIES; ++i) {
        Vfs::Dirent d;
        std::uint64_t count = 0;
        handle->seek(std::uint64_t(i) * sizeof(d));
        l.read = fs.complete_read(handle, {reinterpret_cast<char *>(&d), sizeof(d)}, count);
        if (l.read != Vfs::READ_OK || d.type == Vfs::DIRENT_END)
            break;
        entry(d);
    }
    return l;
}

std::vector<std::string> Session::handle_names() const {
    std::vector<std::string> names;
    for (auto const &[number, h] : _handles)
        names.push_back("h" + std::to_string(number));
    return names;
}

void Session::_wait(Words const &w) {
    expect_args(w, 1, 2, "wait hN [TIMEOUT_MS]");
    Open_handle &h = _handle_arg(w[1])->second;
    std::uint64_t const timeout_ms = w.size() > 2 ? parse_number(w[2], "the timeout") : 5000;
    if (timeout_ms > MAX_WAIT_MS)
        throw Usage_error("wait: TIMEOUT_MS is at most " + std::to_string(MAX_WAIT_MS));
    Vfs::File_system &hfs = *_mounts.all()[h.mount].fs;
    auto const start = Clock::now();
    auto const deadline = start + std::chrono::milliseconds(timeout_ms);
    while (!hfs.read_ready(*h.handle)) {
        auto const now = Clock::now();
        if (now >= deadline) {
            _out << "timeout after " << timeout_ms << " ms\n";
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
    _out << "ready after "
         << std::chrono::duration_cast<std::chrono::microseconds>(ready - start).count() << " us\n";
}

void Session::_help(Words const &w) {
    expect_args(w, 0, 1, "help [COMMAND]");
    if (w.size() == 1) {
        _out << commands_help();
        return;
    }
    std::string const line = command_help(w[1]);
    if (line.empty())
        throw Usage_error("help: no command '" + w[1] + "' (help lists them)");
    _out << line;
}
