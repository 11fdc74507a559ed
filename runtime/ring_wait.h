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
 * each watched descriptor, two reads into buffers its handler offers
 * (`Fd_handler::read_buffer`) or else a poll for POLLIN. The ring runs its
 * completions' work only when the wait enters the kernel and says by a flag
 * in its shared memory that some is due (COOP_TASKRUN with TASKRUN_FLAG):
 * no interrupt reaches a polling wait, which looks at that flag and at the
 * completions by loads and enters the kernel only when something came; that
 * entry also submits what was armed since. Blocking is one `io_uring_enter`.
 * With a second read armed while a message is served, a descriptor whose
 * handler reads it costs one entry a message, as a blocking read(2) does.
 *
 * Used by the entrypoint's thread alone. A read stays armed between waits
 * and writes into its handler's buffer when a message comes, so a handler
 * that offers buffers must end its watch (`forget`) on that thread before
 * the buffers go.
 *
 * It has cache lines of its own: every wait touches it, and the lines of the
 * queue made just before it are written by raisers on other processors.
 */
class alignas(64) Ring_wait {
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

    /*
     * Submits what was armed, if a watch has nothing in the kernel yet: a
     * watch with a second read there gets the first re-armed with the next
     * entry into the kernel, whatever makes it.
     */
    void submit();

    /*
     * Takes the completions that have come: by loads, and one entry into the
     * kernel (which submits what was armed) when the ring says work for them
     * is due. Whether a watch has a completion to serve.
     */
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
     * it; false when none has one. A watch's completions are served in the
     * order they came.
     */
    bool serve(std::size_t &next);

    /* Ends the watch of `fd` now, its armed operations cancelled and completed. */
    void forget(int fd);

private:
    /* One operation of a watch: a read into a buffer of its handler, or a poll. */
    struct Slot {
        Fd_handler *handler;
        /* Of the armed read; empty for a poll. */
        Orbeln::Byte_range_ptr buffer{nullptr, 0};
        bool armed = false;
        bool in_kernel = false;
        bool completed = false;
        bool withdrawn = false;
        std::int64_t result = 0;
        /* Completions taken before this one's: the order a watch's are served in. */
        std::uint64_t taken = 0;
    };

    struct Watched {
        int fd;
        Fd_handler *handler;
        /* Two reads, or one poll (the second slot idle). */
        Slot *slots[2];
    };

    Ring_wait() = default;

    io_uring_sqe *_sqe();
    void _arm(Watched &watched, Slot &slot);
    void _arm_wake();
    void _withdraw(Watched &watched);
    void _submitted();
    void _enter_for_completions();
    void _take(io_uring_cqe const &cqe);
    Slot *_first_completed(Watched const &watched) const;
    bool _alive(Slot const *slot) const;

    io_uring _ring{};
    int _wake_fd = -1;
    std::uint64_t _wake_value = 0;
    bool _wake_armed = false;
    bool _woken = false;
    std::uint64_t _taken = 0;
    /* Slots armed since the last submission. */
    std::vector<Slot *> _unsubmitted;
    /* Stable addresses: each armed operation carries its slot's as its user data. */
    std::list<Slot> _slots;
    /* `arm`'s watches, in their order; `_next` is where `arm` builds the next list, kept for
     * its capacity so that a wait allocates nothing once the lists have grown. */
    std::vector<Watched> _watched;
    std::vector<Watched> _next;
};

} // namespace Hosted
