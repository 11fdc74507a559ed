#pragma once

#include <list>
#include <optional>
#include <set>

#include <libusb.h>

#include <linux_backend.h>
#include <usb_id.h>

/*
 * One libusb context, its hotplug subscription and the device it uses. Every
 * operation runs on the entrypoint's thread; libusb calls the hotplug and
 * transfer callbacks from `handle_events` there.
 *
 * The device: the first one that arrives and matches the filter is opened
 * (present devices are enumerated at construction). When it leaves, its
 * handle stays open until the transfers on it have ended (the system ends
 * them with LIBUSB_TRANSFER_NO_DEVICE); the next matching arrival is opened
 * as the new device.
 *
 * Construction throws Usb_unavailable, after logging one ERROR line, where
 * the system has no USB support. Destruction cancels the transfers still in
 * flight and lets them complete (their callbacks run then), closes every
 * handle and ends the context. Nothing may poll the context's descriptors
 * any more by then.
 */
class Usb_session {
public:
    explicit Usb_session(std::optional<Usb_id> filter);
    ~Usb_session();

    Usb_session(Usb_session const &) = delete;
    Usb_session &operator=(Usb_session const &) = delete;

    libusb_context &context() { return *_ctx; }

    /* A matching device is present and open. */
    bool device_open() const { return !_devices.empty() && _devices.back().present; }

    /* Handles what is pending now, without blocking, then closes handles no longer used. */
    void handle_events();

    /* See orbeln_usb_backend_control_transfer. */
    int request_device_descriptor(Orbeln_usb_control_done done, void *user);

private:
    struct Open_device {
        libusb_device_handle *handle;
        unsigned in_flight;
        bool present;
    };

    struct Request;

    static int LIBUSB_CALL _hotplug(libusb_context *, libusb_device *device,
                                    libusb_hotplug_event event, void *session);
    static void LIBUSB_CALL _completed(libusb_transfer *transfer);

    void _arrived(libusb_device *device);
    void _left(libusb_device *device);
    void _close_unused();
    void _drain();

    libusb_context *_ctx = nullptr;
    libusb_hotplug_callback_handle _hotplug_handle{};

    /* The last entry is the device in use while it is present; the others have left. */
    std::list<Open_device> _devices;

    /* Transfers submitted here and not yet completed. */
    std::set<libusb_transfer *> _transfers;
};
