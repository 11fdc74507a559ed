#include <algorithm>
#include <cerrno>
#include <system_error>

#include <poll.h>

#include "ring_wait.h"

namespace Hosted {

namespace {

/* The user data of the wake-up descriptor's read; slots carry their (even) addresses. */
constexpr std::uint64_t WAKE = 1;

/* The user data of cancellations, whose own completions say nothing the slot's do not. */
constexpr std::uint64_t CANCEL = 0;

/* Enough for the wake-up read, two operations per watch and their cancellations. */
constexpr unsigned ENTRIES = 64;

/* Reads at the file's own position: the descriptors of a wait are streams. */
constexpr std::uint64_t STREAM = ~std::uint64_t(0);

/* Completion work runs when the wait enters the kernel, which a flag in the ring asks for. */
constexpr unsigned SETUP = IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG;

[[noreturn]] void fail(int error, char const *what) {
    throw std::system_error(error, std::generic_category(), what);
}

} // namespace

std::unique_ptr<Ring_wait> Ring_wait::make(int wake_fd) {
    std::unique_ptr<Ring_wait> wait(new Ring_wait);
    if (io_uring_queue_init(ENTRIES, &wait->_ring, SETUP) != 0)
        return nullptr;
    /* A time-out within the blocking call itself, so that blocking is one system call. */
    if (!(wait->_ring.features & IORING_FEAT_EXT_ARG)) {
        io_uring_queue_exit(&wait->_ring);
        return nullptr;
    }
    wait->_wake_fd = wake_fd;
    return wait;
}

Ring_wait::~Ring_wait() {
    /* The wake-up read writes into this object: it is cancelled and completed first. */
    while (_wake_armed) {
        if (io_uring_sqe *sqe = io_uring_get_sqe(&_ring)) {
            io_uring_prep_cancel64(sqe, WAKE, 0);
            io_uring_sqe_set_data64(sqe, CANCEL);
        }
        io_uring_submit(&_ring);
        io_uring_cqe *cqe = nullptr;
        if (io_uring_wait_cqe(&_ring, &cqe) != 0)
            break;
        _take(*cqe);
        io_uring_cqe_seen(&_ring, cqe);
    }
    io_uring_queue_exit(&_ring);
}

io_uring_sqe *Ring_wait::_sqe() {
    io_uring_sqe *sqe = io_uring_get_sqe(&_ring);
    if (!sqe) {
        int const submitted = io_uring_submit(&_ring);
        if (submitted < 0)
            fail(-submitted, "io_uring_submit");
        _submitted();
        sqe = io_uring_get_sqe(&_ring);
        if (!sqe)
            fail(EBUSY, "io_uring_get_sqe");
    }
    return sqe;
}

void Ring_wait::_arm(Watched &watched, Slot &slot) {
    bool const second = &slot == watched.slots[1];
    slot.buffer = watched.handler->read_buffer();
    /* A handler that reads for itself gets one poll; the second slot is only ever a read. */
    if (second && slot.buffer.num_bytes == 0)
        return;
    io_uring_sqe *sqe = _sqe();
    if (slot.buffer.num_bytes != 0)
        io_uring_prep_read(
            sqe, watched.fd, slot.buffer.start,
            static_cast<unsigned>(std::min<std::size_t>(slot.buffer.num_bytes, 1u << 30)), STREAM);
    else
        io_uring_prep_poll_add(sqe, watched.fd, POLLIN);
    io_uring_sqe_set_data(sqe, &slot);
    slot.armed = true;
    _unsubmitted.push_back(&slot);
}

void Ring_wait::_arm_wake() {
    if (_wake_armed)
        return;
    io_uring_sqe *sqe = _sqe();
    io_uring_prep_read(sqe, _wake_fd, &_wake_value, sizeof(_wake_value), STREAM);
    io_uring_sqe_set_data64(sqe, WAKE);
    _wake_armed = true;
}

bool Ring_wait::_alive(Slot const *slot) const {
    return std::any_of(_slots.begin(), _slots.end(), [slot](Slot const &s) { return &s == slot; });
}

void Ring_wait::_withdraw(Watched &watched) {
    for (Slot *slot : watched.slots) {
        slot->withdrawn = true;
        if (!slot->armed) {
            _slots.remove_if([slot](Slot const &s) { return &s == slot; });
            continue;
        }
        /* Also one not submitted yet: the cancellation follows it in the same submission. */
        io_uring_sqe *sqe = _sqe();
        io_uring_prep_cancel(sqe, slot, 0);
        io_uring_sqe_set_data64(sqe, CANCEL);
    }
}

void Ring_wait::arm(std::vector<Watch> const &watches) {
    _next.clear();
    for (Watch const &watch : watches) {
        auto const found = std::find_if(_watched.begin(), _watched.end(), [&](Watched const &w) {
            return w.fd == watch.fd && w.handler == watch.handler;
        });
        if (found != _watched.end()) {
            _next.push_back(*found);
            _watched.erase(found);
            continue;
        }
        Watched w{watch.fd, watch.handler, {}};
        for (Slot *&slot : w.slots) {
            _slots.push_back(Slot{watch.handler});
            slot = &_slots.back();
        }
        _next.push_back(w);
    }
    for (Watched &gone : _watched)
        _withdraw(gone);
    _watched.swap(_next);
    for (Watched &w : _watched)
        for (Slot *slot : w.slots)
            if (!slot->armed && !slot->completed)
                _arm(w, *slot);
    _arm_wake();
}

void Ring_wait::_submitted() {
    for (Slot *slot : _unsubmitted)
        slot->in_kernel = slot->armed;
    _unsubmitted.clear();
}

void Ring_wait::submit() {
    bool const uncovered = std::any_of(_watched.begin(), _watched.end(), [](Watched const &w) {
        return std::none_of(std::begin(w.slots), std::end(w.slots),
                            [](Slot const *s) { return s->armed && s->in_kernel; }) &&
               std::any_of(std::begin(w.slots), std::end(w.slots),
                           [](Slot const *s) { return s->armed; });
    });
    if (!uncovered)
        return;
    int const submitted = io_uring_submit(&_ring);
    if (submitted < 0)
        fail(-submitted, "io_uring_submit");
    _submitted();
}

void Ring_wait::_enter_for_completions() {
    int const entered = io_uring_submit_and_get_events(&_ring);
    if (entered < 0 && entered != -EINTR)
        fail(-entered, "io_uring_enter");
    if (io_uring_sq_ready(&_ring) == 0)
        _submitted();
}

void Ring_wait::_take(io_uring_cqe const &cqe) {
    std::uint64_t const data = io_uring_cqe_get_data64(&cqe);
    if (data == CANCEL)
        return;
    if (data == WAKE) {
        _wake_armed = false;
        _woken |= cqe.res == sizeof(_wake_value);
        return;
    }
    Slot &slot = *static_cast<Slot *>(io_uring_cqe_get_data(&cqe));
    slot.armed = false;
    slot.in_kernel = false;
    if (slot.withdrawn) {
        _slots.remove_if([&slot](Slot const &s) { return &s == &slot; });
        return;
    }
    slot.completed = true;
    slot.result = cqe.res;
    slot.taken = ++_taken;
}

bool Ring_wait::look() {
    if (IO_URING_READ_ONCE(*_ring.sq.kflags) & IORING_SQ_TASKRUN)
        _enter_for_completions();
    io_uring_cqe *cqe = nullptr;
    while (io_uring_cq_ready(&_ring) != 0 && io_uring_peek_cqe(&_ring, &cqe) == 0) {
        _take(*cqe);
        io_uring_cqe_seen(&_ring, cqe);
    }
    return std::any_of(_watched.begin(), _watched.end(),
                       [this](Watched const &w) { return _first_completed(w) != nullptr; });
}

int Ring_wait::block(int timeout_ms) {
    /* A wake-up taken by an earlier block of the same wait is read anew. */
    _arm_wake();
    __kernel_timespec ts{};
    ts.tv_sec = timeout_ms / 1000;
    ts.tv_nsec = static_cast<long long>(timeout_ms % 1000) * 1000000;
    io_uring_cqe *cqe = nullptr;
    int const result =
        io_uring_submit_and_wait_timeout(&_ring, &cqe, 1, timeout_ms < 0 ? nullptr : &ts, nullptr);
    if (result < 0 && result != -ETIME && result != -EINTR)
        fail(-result, "io_uring_enter");
    if (io_uring_sq_ready(&_ring) == 0)
        _submitted();
    look();
    return result < 0 ? result : 0;
}

bool Ring_wait::take_wake() {
    bool const woken = _woken;
    _woken = false;
    return woken;
}

Ring_wait::Slot *Ring_wait::_first_completed(Watched const &watched) const {
    Slot *first = nullptr;
    for (Slot *slot : watched.slots)
        if (slot->completed && (!first || slot->taken < first->taken))
            first = slot;
    return first;
}

bool Ring_wait::serve(std::size_t &next) {
    std::size_t const count = _watched.size();
    for (std::size_t k = 0; k < count; ++k) {
        std::size_t const i = (next + k) % count;
        Slot *const slot = _first_completed(_watched[i]);
        if (!slot)
            continue;
        slot->completed = false;
        next = i + 1;
        /* The handler may nest a wait that arms and withdraws slots: nothing of them is read
         * after. */
        Fd_handler &handler = *slot->handler;
        Orbeln::Byte_range_ptr const buffer = slot->buffer;
        if (buffer.num_bytes != 0)
            handler.handle_read(buffer, static_cast<long>(slot->result));
        else
            handler.handle_fd();
        return true;
    }
    return false;
}

void Ring_wait::forget(int fd) {
    auto const found = std::find_if(_watched.begin(), _watched.end(),
                                    [fd](Watched const &w) { return w.fd == fd; });
    if (found == _watched.end())
        return;
    Watched gone = *found;
    _watched.erase(found);
    _withdraw(gone);
    auto const alive = [this, &gone] {
        return std::any_of(std::begin(gone.slots), std::end(gone.slots),
                           [this](Slot const *s) { return _alive(s); });
    };
    if (!alive())
        return;
    int const submitted = io_uring_submit(&_ring);
    if (submitted < 0)
        fail(-submitted, "io_uring_submit");
    _submitted();
    while (alive()) {
        io_uring_cqe *cqe = nullptr;
        int const waited = io_uring_wait_cqe(&_ring, &cqe);
        if (waited == -EINTR)
            continue;
        if (waited != 0)
            fail(-waited, "io_uring_wait_cqe");
        _take(*cqe);
        io_uring_cqe_seen(&_ring, cqe);
    }
}

} // namespace Hosted
