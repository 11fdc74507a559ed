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

/* Enough for the wake-up read, a read or poll per watch and their cancellations. */
constexpr unsigned ENTRIES = 64;

/* Reads at the file's own position: the descriptors of a wait are streams. */
constexpr std::uint64_t STREAM = ~std::uint64_t(0);

[[noreturn]] void fail(int error, char const *what) {
    throw std::system_error(error, std::generic_category(), what);
}

} // namespace

std::unique_ptr<Ring_wait> Ring_wait::make(int wake_fd) {
    std::unique_ptr<Ring_wait> wait(new Ring_wait);
    if (io_uring_queue_init(ENTRIES, &wait->_ring, 0) != 0)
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
        submit();
        sqe = io_uring_get_sqe(&_ring);
        if (!sqe)
            fail(EBUSY, "io_uring_get_sqe");
    }
    ++_unsubmitted;
    return sqe;
}

void Ring_wait::_arm(Slot &slot) {
    slot.buffer = slot.handler->read_buffer();
    io_uring_sqe *sqe = _sqe();
    if (slot.buffer.num_bytes != 0)
        io_uring_prep_read(
            sqe, slot.fd, slot.buffer.start,
            static_cast<unsigned>(std::min<std::size_t>(slot.buffer.num_bytes, 1u << 30)), STREAM);
    else
        io_uring_prep_poll_add(sqe, slot.fd, POLLIN);
    io_uring_sqe_set_data(sqe, &slot);
    slot.armed = true;
}

void Ring_wait::_withdraw(Slot &slot) {
    slot.withdrawn = true;
    std::erase(_order, &slot);
    if (!slot.armed) {
        _slots.remove_if([&slot](Slot const &s) { return &s == &slot; });
        return;
    }
    io_uring_sqe *sqe = _sqe();
    io_uring_prep_cancel(sqe, &slot, 0);
    io_uring_sqe_set_data64(sqe, CANCEL);
}

void Ring_wait::arm(std::vector<Watch> const &watches) {
    std::vector<Slot *> order;
    order.reserve(watches.size());
    for (Watch const &watch : watches) {
        auto const same = [&watch](Slot const *s) {
            return s->fd == watch.fd && s->handler == watch.handler;
        };
        auto const found = std::find_if(_order.begin(), _order.end(), same);
        if (found != _order.end()) {
            order.push_back(*found);
            continue;
        }
        _slots.push_back(Slot{watch.fd, watch.handler});
        order.push_back(&_slots.back());
    }
    for (Slot *slot : std::vector<Slot *>(_order))
        if (std::find(order.begin(), order.end(), slot) == order.end())
            _withdraw(*slot);
    _order = std::move(order);
    for (Slot *slot : _order)
        if (!slot->armed && !slot->completed)
            _arm(*slot);
    _arm_wake();
}

void Ring_wait::_arm_wake() {
    if (_wake_armed)
        return;
    io_uring_sqe *sqe = _sqe();
    io_uring_prep_read(sqe, _wake_fd, &_wake_value, sizeof(_wake_value), STREAM);
    io_uring_sqe_set_data64(sqe, WAKE);
    _wake_armed = true;
}

void Ring_wait::submit() {
    if (_unsubmitted == 0)
        return;
    int const submitted = io_uring_submit(&_ring);
    if (submitted < 0)
        fail(-submitted, "io_uring_submit");
    _unsubmitted = 0;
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
    if (slot.withdrawn) {
        _slots.remove_if([&slot](Slot const &s) { return &s == &slot; });
        return;
    }
    slot.completed = true;
    slot.result = cqe.res;
}

bool Ring_wait::look() {
    io_uring_cqe *cqe = nullptr;
    while (io_uring_cq_ready(&_ring) != 0 && io_uring_peek_cqe(&_ring, &cqe) == 0) {
        _take(*cqe);
        io_uring_cqe_seen(&_ring, cqe);
    }
    return std::any_of(_order.begin(), _order.end(), [](Slot const *s) { return s->completed; });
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
    if (result >= 0)
        _unsubmitted = 0;
    else if (result != -ETIME && result != -EINTR)
        fail(-result, "io_uring_enter");
    look();
    return result < 0 ? result : 0;
}

bool Ring_wait::take_wake() {
    bool const woken = _woken;
    _woken = false;
    return woken;
}

bool Ring_wait::serve(std::size_t &next) {
    std::size_t const count = _order.size();
    for (std::size_t k = 0; k < count; ++k) {
        std::size_t const i = (next + k) % count;
        Slot &slot = *_order[i];
        if (!slot.completed)
            continue;
        slot.completed = false;
        next = i + 1;
        /* The handler may nest a wait that arms and withdraws slots: nothing of them is read
         * after. */
        Fd_handler &handler = *slot.handler;
        if (slot.buffer.num_bytes != 0)
            handler.handle_read(slot.buffer, slot.result);
        else
            handler.handle_fd();
        return true;
    }
    return false;
}

void Ring_wait::forget(int fd) {
    auto const found =
        std::find_if(_order.begin(), _order.end(), [fd](Slot const *s) { return s->fd == fd; });
    if (found == _order.end())
        return;
    Slot const *const slot = *found;
    _withdraw(**found);
    auto const alive = [this, slot] {
        return std::any_of(_slots.begin(), _slots.end(),
                           [slot](Slot const &s) { return &s == slot; });
    };
    if (!alive())
        return;
    submit();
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
