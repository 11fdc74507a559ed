#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include <umockdev.h>

/*
 * A programmable USB device behind an emulated usbfs node. It answers the
 * ioctls libusb issues on the node as the kernel would, and runs on
 * umockdev's worker thread; the test's thread programs it. Thread-safe.
 *
 * - `plug_in` makes it a freshly plugged device that answers control
 *   transfers with `reply` (cut to the transfer's length), forgetting every
 *   transfer of before.
 * - A control transfer is held instead while `hold_transfers(true)` is in
 *   force.
 * - A discarded transfer that is still held ends with -ENOENT.
 * - `unplug` ends every held transfer with -ESHUTDOWN, as the kernel ends
 *   them when a device leaves; from then on every request fails with ENODEV.
 * - Other transfer types and unknown requests are refused with ENOTTY.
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

    void plug_in(std::vector<unsigned char> const &reply);
    void hold_transfers(bool hold);
    void unplug();

    /* Transfers submitted to the device so far. */
    std::size_t submitted() const;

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
    void _finish(Urb urb, int status, int actual_length);
    void _forget();

    UMockdevIoctlBase *const _handler;

    mutable std::mutex _mutex;
    std::vector<unsigned char> _reply;
    bool _hold = false;
    bool _unplugged = false;
    std::size_t _submitted = 0;
    std::deque<Urb> _held;
    std::deque<Urb> _reapable;
};
