#pragma once

#include <cstddef>

#include <backend_control.h>

/*
 * The simulated USB backend, beyond what Backend_control offers hosts: what
 * tests and hosts can ask of it. Its controls are `orbeln_usb_backend_control()`
 * (name "sim"):
 *
 * - `configure`: settings for a device plugged anew. device_delay is how
 *   long after the next init the device is plugged; that init and every
 *   init meanwhile wait, serving the entrypoint, until then, and later
 *   inits find it plugged and return at once. io_interval and io_events
 *   give the device thread's rhythm: from each init's plug on it raises
 *   io_events times, one raise every io_interval (no rhythm when either is
 *   0); with io_flood it raises back to back instead, until shutdown, so
 *   that a signal is pending without a gap. usb_device is ignored.
 * - `raise_io_event`: raises once at once, from the calling thread; false
 *   (and nothing raised) while no device is plugged. `makes_up_events`
 *   is true.
 * - `handle_events`: clears libusb_orbeln_backend_signaling; entrypoint's
 *   thread only.
 * - `usb`: null; a simulated device takes no transfers, so hosts refuse
 *   their USB commands.
 * - `shutdown`: stops and joins the device thread, drops its capability
 *   and unplugs the device, so the next init starts afresh. The settings
 *   stay. Call it on the entrypoint's thread, with no init running.
 *
 * Every init hands the backend a capability; when that init's wait ends it
 * becomes the active one, the only one raised from then on and the only
 * one kept (the one it replaces is dropped). An exception that a handler
 * dispatched during an init's wait throws passes through init, which then
 * keeps nothing of it; the backend stays usable.
 */
namespace Sim {

/* Raises made since the last shutdown, by the rhythm and on demand. */
std::size_t raises();

/* Capabilities the backend keeps: the active one, if any. */
std::size_t kept_capabilities();

} // namespace Sim
