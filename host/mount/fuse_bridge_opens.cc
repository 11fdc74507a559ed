/* The requests of the FUSE bridge that open a plug-in handle and may wait there. */
#include <cerrno>
#include <fcntl.h>

#include "base/stop_signals.h"
#include "mount/errno_map.h"
#include "mount/file_connection.h"
#include "mount/fuse_bridge.h"

namespace {

/* The access mode a plug-in receives: the one of the Linux open flags, which has its values. */
std::uint32_t open_mode(int flags) {
    static_assert(O_RDONLY == Vfs::OPEN_MODE_RDONLY && O_WRONLY == Vfs::OPEN_MODE_WRONLY &&
                  O_RDWR == Vfs::OPEN_MODE_RDWR);
    return static_cast<std::uint32_t>(flags & O_ACCMODE);
}

} // namespace

void Fuse_bridge::stop() {
    _stopping = true;
    _end_running(ECANCELED);
    _end_innermost();
}

Fuse_bridge::Answer Fuse_bridge::_admit(Waiting_open open) {
    if (_stopping)
        return ECANCELED;
    fuse_req_t const req = open.req;
    std::size_t const fs = open.node.mount;
    /* An open that arrives while a control line runs waits for its end, not inside it. */
    if (_in_control_line() || !_opens.try_start(fs)) {
        _opens.wait(fs, std::move(open));
        /* Calls back at once when the client was interrupted already. */
        fuse_req_interrupt_func(req, _interrupted, this);
        return ANSWERED;
    }
    _run(open);
    _opens.finished(fs);
    _take_turns();
    return ANSWERED;
}

void Fuse_bridge::_take_turns() {
    /*
     * The opens whose turn comes run here, each at this depth of the stack:
     * the nesting stays within the opens' turns.
     */
    while (!_in_control_line()) {
        std::optional<std::pair<std::size_t, Waiting_open>> turn = _opens.next();
        if (!turn)
            return;
        _run(turn->second);
        _opens.finished(turn->first);
    }
}

void Fuse_bridge::_run(Waiting_open &open) {
    Running_open running{&open, open.req};
    _running.push_back(&running);
    fuse_req_interrupt_func(open.req, _interrupted, this);
    Vfs::Vfs_handle *handle = nullptr;
    int error = 0;
    if (open.interrupted) {
        error = EINTR;
    } else {
        bool const create = open.kind == Waiting_open::Kind::CREATE;
        std::uint32_t const mode = open_mode(open.fi.flags) | (create ? Vfs::OPEN_MODE_CREATE : 0u);
        try {
            Vfs::Open_result const r =
                _fs(open.node.mount).open(open.node.path.c_str(), mode, &handle, _env.heap());
            error = create ? create_errno_of(r) : errno_of(r);
            /* A success without a handle leaves nothing to serve the file through. */
            if (!error && !handle)
                error = EIO;
        } catch (Open_ended const &) {
            /* Answered when it was told to end. */
        } catch (...) {
            error = _failed("open");
        }
    }
    _running.pop_back();
    if (running.answered) {
        if (handle)
            _fs(open.node.mount).close(handle);
        return;
    }
    if (error)
        return (void)fuse_reply_err(open.req, error);
    /* Nothing may leave here: the opens of later turns run inside the request of the first. */
    std::shared_ptr<Connection> file;
    try {
        file = std::make_shared<File_connection>(_fs(open.node.mount), *handle,
                                                 "fs" + std::to_string(open.node.mount) + " " +
                                                     open.node.path);
    } catch (...) {
        _fs(open.node.mount).close(handle);
        return (void)fuse_reply_err(open.req, _failed("open"));
    }
    try {
        _answer(open, file);
    } catch (...) {
        fuse_reply_err(open.req, _failed("open"));
    }
}

void Fuse_bridge::_answer(Waiting_open &open, std::shared_ptr<Connection> const &file) {
    if (open.kind == Waiting_open::Kind::SETATTR)
        return _change(open.req, open.node, file.get(), open.changes);
    /* O_TRUNC, unless the file is empty: a file that refuses truncation opens as before. */
    struct stat st {};
    if (open.kind == Waiting_open::Kind::OPEN && (open.fi.flags & O_TRUNC) &&
        (_attr(open.node, st) != 0 || st.st_size != 0))
        if (int const e = file->truncate(0))
            return (void)fuse_reply_err(open.req, e);
    fuse_entry_param entry;
    if (open.kind == Waiting_open::Kind::CREATE) {
        if (int const e = _entry(open.node, entry))
            return (void)fuse_reply_err(open.req, e);
    }
    open.fi.direct_io = 1;
    open.fi.keep_cache = 0;
    open.fi.fh = _add(file);
    int const sent = open.kind == Waiting_open::Kind::CREATE
                         ? fuse_reply_create(open.req, &entry, &open.fi)
                         : fuse_reply_open(open.req, &open.fi);
    /* The client gave up before the open was answered. */
    if (sent != 0)
        _remove(open.fi.fh);
}

void Fuse_bridge::run_line(fuse_req_t req, std::string_view line, std::ostream &out,
                           std::size_t &file_system) {
    /* Writes to the file come one at a time; a flush's line may come while another waits. */
    for (Running_open const *r : _running)
        if (!r->open)
            throw Control_stream::Line_refused{
                EBUSY, "a line of another conversation runs (it waits for a device)"};
    if (_stopping)
        throw Control_stream::Line_refused{ECANCELED, "vfs-host stops"};
    Running_open running{nullptr, req};
    _running.push_back(&running);
    if (running.req)
        fuse_req_interrupt_func(running.req, _interrupted, this);
    try {
        _commands.run_line(line, Place::CONTROL, out, &file_system);
    } catch (Stop_signals::Stopped const &) {
        /* Thrown to end it: its wait was interrupted or vfs-host stops. */
    } catch (...) {
        _running.pop_back();
        throw;
    }
    _running.pop_back();
    if (running.end)
        throw Control_stream::Line_refused{
            running.error, running.error == EINTR ? "interrupted" : "vfs-host stops"};
    /* What the line raised is delivered before the next one runs, as between two handlers. */
    _env.entrypoint().dispatch_pending();
}

void Fuse_bridge::_interrupted(fuse_req_t req, void *bridge) {
    /* Called inside libfuse: only marks the request; `_settle` answers it. */
    auto &b = *static_cast<Fuse_bridge *>(bridge);
    auto const mark = [&](Waiting_open &open) {
        if (open.req != req)
            return false;
        open.interrupted = b._interrupts = true;
        return true;
    };
    /* An answered request may be gone, its address taken by a new one. */
    for (Running_open *running : b._running) {
        if (running->answered || running->req != req)
            continue;
        if (running->open)
            running->open->interrupted = true;
        running->interrupted = b._interrupts = true;
        return;
    }
    b._opens.find(mark);
}

void Fuse_bridge::_settle() {
    if (!_interrupts)
        return;
    _interrupts = false;
    _opens.remove_if([](Waiting_open const &open) {
        if (open.interrupted)
            fuse_reply_err(open.req, EINTR);
        return open.interrupted;
    });
    for (Running_open *running : _running)
        if (running->interrupted && !running->answered && !running->end)
            _end(*running, EINTR);
}

void Fuse_bridge::_end(Running_open &running, int error) {
    /* An open is answered now; a control line's write or flush answers when the line ends. */
    if (running.open && !running.answered) {
        fuse_reply_err(running.req, error);
        running.answered = true;
    }
    running.end = true;
    running.error = error;
}

void Fuse_bridge::_end_running(int error) {
    _opens.remove_if([error](Waiting_open const &open) {
        fuse_reply_err(open.req, error);
        return true;
    });
    for (Running_open *running : _running)
        if (!running->end)
            _end(*running, error);
}

void Fuse_bridge::_end_innermost() {
    if (_running.empty() || !_running.back()->end)
        return;
    /* A control line runs inside the session, which lets only a stop's own exception pass. */
    if (!_running.back()->open)
        throw Stop_signals::Stopped{};
    throw Open_ended{};
}
