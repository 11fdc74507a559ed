#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <umockdev.h>

/*
 * A programmable USB device behind an emulated usbfs node. It answers the
 * ioctls libusb issues on the node as the kernel would, and runs on
 * umockdev's worker thread; the test's thread programs it. Thread-safe.
 *
 * - `plug_in` makes it a freshly plugged device that answers control
 *   transfers with `reply` (cut to the transfer's length), forgetting every
 *   transfer, answer, claim and driver of before.
 * - `answer` queues how the next transfer on an endpoint ends (0 for the
 *   control endpoint, else the endpoint address with its IN bit): with a
 *   status (0 or a negative errno, as the kernel reports it) and, for IN,
 *   the data (cut to the transfer's length). Without a queued answer a
 *   control transfer gets `reply` (IN) or is taken whole (OUT), an
 *   interrupt or bulk OUT transfer is taken whole, and an interrupt or bulk
 *   IN transfer is held, as a device without data holds it.
 * - Every transfer is held instead while `hold_transfers(true)` is in force.
 * - `refuse_next_submission` makes the next submission fail with an errno,
 *   as an ioctl recording refuses a URB that differs from the recorded one.
 * - A discarded transfer that is still held ends with -ENOENT.
 * - `unplug` ends every held transfer with -ESHUTDOWN, as the kernel ends
 *   them when a device leaves; from then on every request fails with ENODEV.
 * - It has one interface, 0; claiming another fails with ENOENT. While
 *   `bind_driver(true)` is in force a kernel driver ("usbhid") holds
 *   interface 0: claiming it fails with EBUSY until the driver is
 *   disconnected, and a connect binds it again.
 * - Unknown requests are refused with ENOTTY.
 *
 * The handler object belongs to the fake; the testbed it is attached to
 * takes its own reference. A fake stays attached to its node for the
 * process's life (see Usb_testbed) and is reprogrammed by `plug_in`.
 */
class Fake_usb_device {
public:
    Fake_usb_device();
    ~Fake_usb_device();

    Fake_usb_device(Fake_usb_device const &) = delete;
    Fake_usb_device &operator=(Fake_usb_device const &) = delete;

    UMockdevIoctlBase *handler() const { return _handler; }

    /*
     * How a transfer ends: a status (0 or a negative errno) and the data for
     * IN; `reported`, where set, is the length the completion reports in
     * place of the bytes given, as a faulty kernel or emulation might.
     */
    struct Answer {
        Answer(int status = 0, std::vector<unsigned char> data = {},
               std::optional<int> reported = {})
            : status(status), data(std::move(data)), reported(reported) {}

        int status;
        std::vector<unsigned char> data;
        std::optional<int> reported;
    };

    /* A transfer as the device got it: its type, its endpoint and its bytes. */
    struct Seen {
        unsigned char type;               /* USBDEVFS_URB_TYPE_* */
        unsigned char endpoint;           /* with its IN bit */
        std::vector<unsigned char> bytes; /* control: setup and OUT data; OUT: the data */
        unsigned flags = 0;               /* USBDEVFS_URB_*, as the URB has them */

        bool operator==(Seen const &) const = default;
    };

    void plug_in(std::vector<unsigned char> const &reply);
    void answer(unsigned char endpoint, Answer const &answer);
    void hold_transfers(bool hold);
    void refuse_next_submission(int error);
    void bind_driver(bool bound);
    void unplug();

    /* Transfers submitted to the device so far. */
    std::size_t submitted() const;

    /* The transfers submitted so far, in order. */
    std::vector<Seen> seen() const;

    /* The interfaces claimed now. */
    std::set<unsigned> claimed() const;

    /* Whether the kernel driver holds interface 0 now. */
    bool driver_bound() const;

private:
    /* A submitted URB: its record in the client and its buffer there. */
    struct Urb {
        UMockdevIoctlData *urb;
        UMockdevIoctlData *buffer;
    };

    static gboolean _on_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self);
    void _ioctl(UMockdevIoctlClient *client);
    void _submit(UMockdevIoctlClient *client);
    void _reap(UMockdevIoctlClient *client);
    void _discard(UMockdevIoctlClient *client);
    void _interface(UMockdevIoctlClient *client, bool claim);
    void _get_driver(UMockdevIoctlClient *client);
    void _driver_ioctl(UMockdevIoctlClient *client);
    void _finish(Urb urb, int status, int actual_length);
    void _forget();

    UMockdevIoctlBase *const _handler;

    mutable std::mutex _mutex;
    std::vector<unsigned char> _reply;
    std::map<unsigned char, std::deque<Answer>> _answers;
    std::vector<Seen> _seen;
    std::set<unsigned> _claimed;
    bool _driver = false;          /* a kernel driver belongs to interface 0 */
    bool _driver_detached = false; /* ... and was disconnected */
    bool _hold = false;
    int _refuse_errno = 0;
    bool _unplugged = false;
    std::size_t _submitted = 0;
    std::deque<Urb> _held;
    std::deque<Urb> _reapable;
};
