#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include <hosted/fault.h>
#include <orbeln/byte_range.h>
#include <orbeln/capability.h>
#include <orbeln/entrypoint.h>
#include <orbeln/signal_context.h>

namespace Hosted {

/*
 * Raises signals on a signal-context capability. Thread-safe, callable from
 * any thread; it never calls into the component. A raise through a
 * capability whose dispatcher was dissolved, or through an invalid one, does
 * nothing.
 */
class Signal_transmitter {
public:
    explicit Signal_transmitter(Orbeln::Capability<Orbeln::Signal_context> cap)
        : _cap(static_cast<Orbeln::Capability<Orbeln::Signal_context> &&>(cap)) {}

    void submit(unsigned count = 1) const;

private:
    Orbeln::Capability<Orbeln::Signal_context> _cap;
};

/* A descriptor of the host's own that joins the entrypoint's wait. */
class Fd_handler {
public:
    virtual ~Fd_handler() = default;

    /* Called on the entrypoint's thread when the descriptor is readable. */
    virtual void handle_fd() = 0;

    /*
     * Where a wait that reads descriptors itself (`Entrypoint::reads_descriptors`)
     * may read this one's next message: a buffer that stays the handler's,
     * untouched by it, until `handle_read` hands it back. The default, an
     * empty range, leaves every read to `handle_fd`.
     */
    virtual Orbeln::Byte_range_ptr read_buffer() { return {nullptr, 0}; }

    /*
     * Called on the entrypoint's thread, instead of `handle_fd`, with a buffer
     * that `read_buffer` gave and what one read of the descriptor into it
     * gave: the bytes read, or a negative errno. Needed only where
     * `read_buffer` gives buffers; the default does nothing.
     */
    virtual void handle_read(Orbeln::Byte_range_ptr const &, long) {}
};

/*
 * The entrypoint of a hosted component. Exactly one thread, the one that
 * calls the wait and dispatch operations, runs the component; any thread may
 * raise signals. Raises that arrive while a context is pending merge into
 * its delivery, whose count goes to `dispatch`, without taking a lock. After
 * `dissolve` returns, no dispatch for that dispatcher happens again.
 * `manage`, `dissolve` and the dispatch of one signal are O(1) in the number
 * of contexts.
 *
 * A wait polls its queue for an adaptive window before it blocks, so that a
 * raise arriving meanwhile costs neither side a system call, except after a
 * delivery raised by another thread on its own processor, which polling would
 * only keep from running; and it serves watched descriptors and signals in
 * turn, so that neither starves the other.
 */
class Entrypoint : public Orbeln::Entrypoint {
public:
    Entrypoint();
    ~Entrypoint() override;

    Entrypoint(Entrypoint const &) = delete;
    Entrypoint &operator=(Entrypoint const &) = delete;

    /* Orbeln::Entrypoint */
    Orbeln::Capability<Orbeln::Signal_context>
    manage(Orbeln::Signal_dispatcher_base &dispatcher) override;
    void dissolve(Orbeln::Signal_dispatcher_base &dispatcher) override;

    /*
     * Waits up to `timeout` (negative: for ever) until a signal is pending or
     * a watched descriptor is readable; then dispatches one signal, or else
     * calls the handler of one readable descriptor. Returns whether it
     * dispatched or handled something. A descriptor that is readable is
     * handled within `FAIR_TURNS` dispatches, however many signals are
     * pending; readable descriptors take turns.
     */
    bool wait_and_dispatch(std::chrono::milliseconds timeout);

    static constexpr unsigned FAIR_TURNS = 8;

    /* Dispatches every signal pending now, without blocking; returns how many. */
    std::size_t dispatch_pending();

    /* The longest a wait polls its queue before it blocks, unless set otherwise. */
    static constexpr std::chrono::microseconds DEFAULT_POLL_MAX{1000};

    /*
     * Sets the longest window a wait polls its queue before it blocks; the
     * window adapts below it. Zero turns polling off.
     */
    void poll_max(std::chrono::microseconds max);
    std::chrono::microseconds poll_max() const;

    /* Writes of the wait's wake-up descriptor made by raises so far. */
    std::size_t wake_writes() const;

    /* The points of a wait's switch from polling its queue to blocking. */
    enum class Wait_step {
        POLLING,        /* nothing pending; polling begins */
        POLLED_IN_VAIN, /* the window is over and nothing arrived */
        BLOCKED,        /* declared blocked; the system call that blocks is next */
    };

    /* Calls `observer` at each step of every wait from now on (empty: none). For tests. */
    void observe_wait(std::function<void(Wait_step)> observer);

    /*
     * Adds `fd` to the wait; `handler` must outlive the watch. Where the wait
     * reads descriptors itself, a read into the handler's buffer stays armed
     * between waits, so the watch of a handler that gives buffers is ended
     * on the entrypoint's thread, which `unwatch_fd` does at once.
     */
    void watch_fd(int fd, Fd_handler &handler);
    void unwatch_fd(int fd);

    /*
     * Whether waits go through an io_uring: they read, for handlers that give
     * a buffer, the descriptors they watch, which must then block (a read of
     * a non-blocking one gives EAGAIN), and they look at them by loads while
     * they poll. Otherwise (the kernel refuses a ring, or the environment sets
     * ORBELN_WAIT=poll) they poll(2) them and the handlers read.
     */
    bool reads_descriptors() const;

    /* Dispatchers registered now. */
    std::size_t managed() const;

    /* Calls of `dispatch` made so far. */
    std::size_t dispatches() const;

    /*
     * Makes the nth `manage` from now throw `fault` (1 = the next one).
     * For tests of a component's failure handling.
     */
    void fail_manage(unsigned n, Fault fault);

    struct State;

private:
    std::unique_ptr<State> _state;
};

} // namespace Hosted
