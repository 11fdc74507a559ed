#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include <liburing.h>

#include <hosted/entrypoint.h>

namespace Hosted {

/*
 * The entrypoint's descriptors and its blocking through an io_uring. The
 * ring keeps, armed in the kernel, a read of the wake-up descriptor and, for
 * each watched descriptor, a read into the buffer its handler offers
 * (`Fd_handler::read_buffer`) or else a poll for POLLIN. What completes is
 * taken from the completion ring by loads, so a polling wait looks at every
 * descriptor without a system call, and a blocking wait is one
 * `io_uring_enter`, which also submits what was armed since. A descriptor
 * whose handler reads it is then served in one system call instead of a poll
 * and a read.
 *
 * Used by the entrypoint's thread alone. A read stays armed between waits
 * and writes into its handler's buffer when a message comes, so a handler
 * that offers one must end its watch (`forget`) on that thread before the
 * buffer goes.
 */
class Ring_wait {
public:
    struct Watch {
        int fd;
        Fd_handler *handler;
    };

    /* A ring for the wait with the wake-up descriptor `wake_fd`; null where the kernel refuses. */
    static std::unique_ptr<Ring_wait> make(int wake_fd);

    ~Ring_wait();

    Ring_wait(Ring_wait const &) = delete;
    Ring_wait &operator=(Ring_wait const &) = delete;

    /*
     * Arms, without a system call, what `watches` and the wake-up descriptor
     * need and have not armed, and withdraws what watches no descriptor of
     * `watches` any more.
     */
    void arm(std::vector<Watch> const &watches);

    /* Submits what was armed and not yet submitted; a system call only when there is some. */
    void submit();

    /* Takes the completions that have come, by loads: whether a descriptor has one to serve. */
    bool look();

    /*
     * Submits what was armed and blocks until a completion comes or
     * `timeout_ms` (negative: no limit) passes, then takes what came. 0,
     * -ETIME after the time-out, -EINTR when a signal of the process ended
     * it.
     */
    int block(int timeout_ms);

    /* Whether the wake-up descriptor was read since the last call. */
    bool take_wake();

    /*
     * Calls the handler of one watch with a completion, the first at or
     * after `next` in the order of `arm`'s watches, and moves `next` past
     * it; false when none has one.
     */
    bool serve(std::size_t &next);

    /* Ends the watch of `fd` now, its armed read cancelled and completed. */
    void forget(int fd);

private:
    struct Slot {
        int fd;
        Fd_handler *handler;
        /* Of the armed read; empty for a poll. */
        Orbeln::Byte_range_ptr buffer{nullptr, 0};
        bool armed = false;
        bool completed = false;
        bool withdrawn = false;
        std::int64_t result = 0;
    };

    Ring_wait() = default;

    io_uring_sqe *_sqe();
    void _arm(Slot &slot);
    void _withdraw(Slot &slot);
    void _arm_wake();
    void _take(io_uring_cqe const &cqe);

    io_uring _ring{};
    int _wake_fd = -1;
    std::uint64_t _wake_value = 0;
    bool _wake_armed = false;
    bool _woken = false;
    /* SQEs armed since the last submission. */
    unsigned _unsubmitted = 0;
    /* Stable addresses: each armed operation carries its slot's as its user data. */
    std::list<Slot> _slots;
    /* The slots of `arm`'s watches, in their order. */
    std::vector<Slot *> _order;
};

} // namespace Hosted
