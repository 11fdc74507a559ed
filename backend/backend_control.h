#pragma once

#include <chrono>
#include <string>

/* What a host sets before the first init of a backend. */
struct Backend_settings {
    /* How long init waits until the device is plugged (0: at once). */
    std::chrono::milliseconds device_delay{0};

    /* Rhythm of I/O events from the device thread; no rhythm when either is 0. */
    std::chrono::milliseconds io_interval{0};
    unsigned io_events = 0;

    /* "VID:PID" of the device to use; empty: the first that appears. */
    std::string usb_device;
};

/*
 * The controls a host has over the USB backend it loaded. Each backend
 * library exports `orbeln_usb_backend_control`, returning its one instance.
 */
class Backend_control {
public:
    virtual ~Backend_control() = default;

    virtual char const *name() const = 0;

    /* Takes effect for the next init. */
    virtual void configure(Backend_settings const &settings) = 0;

    /* Raises one I/O event now; false where the backend cannot make one up. */
    virtual bool raise_io_event() = 0;

    /*
     * The backend's event handling, on the entrypoint's thread: handles what
     * is pending and clears libusb_orbeln_backend_signaling.
     */
    virtual void handle_events() = 0;

    /*
     * When the backend last raised its capability, for hosts that measure
     * the time from a raise to the readiness they see; the epoch of the
     * steady clock when it has not raised yet.
     */
    virtual std::chrono::steady_clock::time_point last_raise() const = 0;

    /* Stops the backend's threads and drops every capability it keeps. */
    virtual void shutdown() = 0;
};

extern "C" Backend_control &orbeln_usb_backend_control();
