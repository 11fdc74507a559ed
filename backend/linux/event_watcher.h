#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <poll.h>

#include <libusb.h>

#include <orbeln/capability.h>
#include <orbeln/signal_context.h>

/*
 * The thread that tells the component when libusb has work to do. It polls
 * libusb's descriptors, bounded by libusb's next timeout, together with an
 * eventfd of its own. When a descriptor is ready or the timeout is due, it
 * raises the capability it was given last and then waits until the
 * component has run its event handling (`rearm`) before it looks again. So
 * one pending event gives one raise per event-handling cycle, and a
 * descriptor that stays ready does not make the thread spin. The devices'
 * descriptors are watched only while transfers are in flight, so that an
 * idle device whose descriptor polls ready (an emulated one) raises nothing. The thread
 * never calls into libusb's event handling and never touches the
 * component's flag.
 *
 * The set of descriptors follows libusb's changes: the notifiers only mark
 * the set stale and wake the thread, which then takes a fresh snapshot with
 * libusb_get_pollfds. The notifiers are installed before the first snapshot,
 * so a change that lands while a snapshot is taken marks the set stale again
 * and none is missed.
 *
 * Lifetime: the libusb context must outlive the watcher. The destructor
 * interrupts and joins the thread, removes the notifiers and drops the
 * capability. `last_raise` is the steady-clock time of the latest raise and
 * `raises` their count, owned by the caller and written by the thread.
 */
class Event_watcher {
public:
    using Sigh = Orbeln::Capability<Orbeln::Signal_context>;
    using Clock = std::chrono::steady_clock;

    /*
     * Starts the thread, raising `sigh` from the first look on. Throws
     * std::system_error when no eventfd can be made.
     */
    Event_watcher(libusb_context &ctx, Sigh sigh, std::atomic<Clock::rep> &last_raise,
                  std::atomic<std::size_t> &raises);
    ~Event_watcher();

    Event_watcher(Event_watcher const &) = delete;
    Event_watcher &operator=(Event_watcher const &) = delete;

    /* Makes `sigh` the capability raised from now on. Any thread. */
    void target(Sigh sigh);

    /* The component has handled libusb's events: the thread may look again. */
    void rearm();

    /*
     * Whether transfers are in flight: only then are the devices'
     * descriptors watched (see _run). Any thread.
     */
    void transfers_in_flight(bool in_flight);

private:
    void _run();
    void _wake();
    void _raise();
    std::vector<pollfd> _snapshot() const;
    int _timeout_ms() const;

    static void LIBUSB_CALL _fd_added(int fd, short events, void *watcher);
    static void LIBUSB_CALL _fd_removed(int fd, void *watcher);
    void _mark_stale();

    libusb_context &_ctx;
    std::atomic<Clock::rep> &_last_raise;
    std::atomic<std::size_t> &_raises;
    int const _wake_fd;

    std::mutex _mutex;
    std::condition_variable _rearmed;
    Sigh _sigh;
    bool _armed = true;
    bool _stale = true;
    bool _in_flight = false;
    bool _stop = false;

    std::thread _thread;
};
