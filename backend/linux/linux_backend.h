#pragma once

#include <backend_control.h>
#include <orbeln/exception.h>

/*
 * The USB backend over libusb-1.0, for hosted runs with real devices. Its
 * controls are `orbeln_usb_backend_control()` (name "linux"):
 *
 * - `configure`: usb_device "VID:PID" (hexadecimal) picks the device, empty
 *   takes the first that appears; device_delay and the I/O rhythm do not
 *   apply to a real device and are ignored. Takes effect at the first init
 *   after construction or after `shutdown`.
 * - `raise_io_event`: false; only the device makes I/O happen
 *   (`makes_up_events` is false).
 * - `handle_events`: libusb's event handling with a zero timeout (transfer
 *   completions, hotplug arrivals and departures), then clears
 *   libusb_orbeln_backend_signaling, then lets the watcher thread look at
 *   libusb's descriptors again. Entrypoint's thread only.
 * - `usb`: the device in use (see Usb_session): claims, transfers and their
 *   completions, which `handle_events` collects; `devices` lists the
 *   system's devices also before the first init.
 * - `shutdown`: interrupts and joins the watcher thread, cancels the
 *   transfers still in flight and lets them end, closes the device and ends
 *   libusb; the next init starts afresh. Entrypoint's thread, no init
 *   running. Process exit without shutdown does the same.
 *
 * Init (libusb_orbeln_backend_init) runs on the entrypoint's thread. The
 * first one creates a libusb context of its own and subscribes to hotplug
 * events, enumerating present devices. It returns once a matching device is
 * open; until then it keeps the hosted entrypoint dispatching in short
 * slices and handles libusb's events between them. Every init makes its
 * capability the one raised from then on. A device that leaves is found
 * again when it comes back; until then init waits again. A wait is logged:
 * at its start which device it waits for and which it skipped (and that
 * there is no USB bus where /sys/bus/usb is missing), then every five
 * seconds that it still waits, and every device it skips on the way.
 *
 * Failures of init:
 * - Usb_unavailable: libusb cannot start, or offers no hotplug events. One
 *   ERROR line is logged first; init never waits in this case.
 * - Usb_device_malformed: usb_device is neither empty nor "VID:PID". One
 *   ERROR line is logged first.
 */
class [[gnu::visibility("default")]] Usb_unavailable : public Orbeln::Exception {
public:
    ~Usb_unavailable() override;
};

class [[gnu::visibility("default")]] Usb_device_malformed : public Orbeln::Exception {
public:
    ~Usb_device_malformed() override;
};
