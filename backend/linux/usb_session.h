#pragma once

#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <libusb.h>

#include <backend_control.h>
#include <linux_backend.h>
#include <usb_id.h>

/*
 * One libusb context, its hotplug subscription and the device it uses. Every
 * operation runs on the entrypoint's thread; libusb calls the hotplug and
 * transfer callbacks from `handle_events` there.
 *
 * The device: the first one that arrives and matches the filter is opened
 * (present devices are enumerated at construction); the others are skipped.
 * When it leaves, its handle stays open until the transfers on it have
 * ended (the system ends them with LIBUSB_TRANSFER_NO_DEVICE); the next
 * matching arrival is opened as the new device. Interfaces claimed on a
 * device are released, giving their kernel drivers back, before its handle
 * is closed.
 *
 * Completions go to `completions`, in the order they come; it belongs to the
 * caller and outlives the session, since the destructor completes too.
 *
 * Construction throws Usb_unavailable, after logging one ERROR line, where
 * the system has no USB support. Destruction cancels the transfers still in
 * flight and lets them complete, waiting as long as they go on completing
 * (an ERROR line counts those that did not), closes every handle and ends
 * the context.
 * Nothing may poll the context's descriptors any more by then.
 */
class Usb_session {
public:
    Usb_session(std::optional<Usb_device_filter> filter, std::vector<Usb_completion> &completions);
    ~Usb_session();

    Usb_session(Usb_session const &) = delete;
    Usb_session &operator=(Usb_session const &) = delete;

    libusb_context &context() { return *_ctx; }

    /* A matching device is present and open. */
    bool device_open() const { return !_devices.empty() && _devices.back().present; }

    /* "USB device 1234:5678", "the USB device at 001:002", or "any USB device" without a filter. */
    std::string wanted() const;

    /* Whether transfers submitted here have not completed yet. */
    bool transfers_in_flight() const { return !_transfers.empty(); }

    /* Handles what is pending now, without blocking, then closes handles no longer used. */
    void handle_events();

    /* See Usb_device_access. */
    std::vector<Usb_device_info> devices();
    Usb_result claim(unsigned interface);
    Usb_result release(unsigned interface);
    Usb_result submit(Usb_transfer const &transfer, std::uint64_t tag);
    Usb_result cancel(std::uint64_t tag);
    Usb_result describe(Usb_description &description);
    Usb_result string(std::uint8_t index, std::uint16_t langid, std::string &text);
    Usb_result languages(std::vector<std::uint16_t> &langids);
    bool kernel_string(std::uint8_t index, std::string &text);
    Usb_result device_status(std::uint16_t &status);
    Usb_result endpoints(std::vector<Usb_endpoint_use> &endpoints);
    Usb_result set_configuration(int value);
    Usb_result set_altsetting(unsigned interface, unsigned alternate);
    Usb_result clear_halt(std::uint8_t endpoint);
    Usb_result reset();
    std::vector<Usb_hotplug> take_hotplug();

    /* Why devices were skipped while no device was open, one line each, since the last call. */
    std::vector<std::string> take_skipped();

private:
    struct Open_device {
        libusb_device_handle *handle;
        unsigned in_flight;
        bool present;
        std::map<unsigned, bool> claimed; /* interface: whether its kernel driver was detached */
        std::map<unsigned, unsigned> alternates; /* interface: its setting, where not 0 */
    };

    struct Request;

    static int LIBUSB_CALL _hotplug(libusb_context *, libusb_device *device,
                                    libusb_hotplug_event event, void *session);
    static void LIBUSB_CALL _completed(libusb_transfer *transfer);

    void _arrived(libusb_device *device);
    void _left(libusb_device *device);
    void _close(Open_device &device);
    static int _release(Open_device &device, unsigned interface);
    void _close_unused();
    void _drain();

    std::optional<Usb_device_filter> const _filter;
    libusb_context *_ctx = nullptr;
    libusb_hotplug_callback_handle _hotplug_handle{};

    /* The last entry is the device in use while it is present; the others have left. */
    std::list<Open_device> _devices;

    /* Transfers submitted here and not yet completed, by tag. */
    std::map<std::uint64_t, libusb_transfer *> _transfers;

    std::vector<Usb_completion> &_completions;
    std::vector<Usb_hotplug> _hotplug_events;
    std::vector<std::string> _skipped;
};
