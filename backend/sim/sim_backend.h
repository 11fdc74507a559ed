#pragma once

#include <cstddef>

#include <backend_control.h>

/*
 * The simulated USB backend, beyond what Backend_control offers hosts: what
 * tests and hosts can ask of it. Its controls are `orbeln_usb_backend_control()`
 * (name "sim"):
 *
 * - `configure`: device_delay is how long each init waits, serving the
 *   entrypoint, before the simulated device is plugged and init returns;
 *   io_interval and io_events give the device thread's rhythm: from each
 *   plug on it raises io_events times, one raise every io_interval (no
 *   rhythm when either is 0). usb_device is ignored.
 * - `raise_io_event`: raises once at once, from the calling thread; false
 *   (and nothing raised) while no device is plugged.
 * - `handle_events`: clears libusb_orbeln_backend_signaling; entrypoint's
 *   thread only.
 * - `shutdown`: stops and joins the device thread, drops every capability
 *   and unplugs the device, so the next init starts afresh. The settings
 *   stay. Call it on the entrypoint's thread, with no init running.
 *
 * Every init hands the backend a capability; it keeps all of them until
 * shutdown and raises the one it was given last, which becomes the active
 * one when that init's device is plugged.
 */
namespace Sim {

/* Raises made since the last shutdown, by the rhythm and on demand. */
std::size_t raises();

/* Capabilities the backend keeps, one per init since the last shutdown. */
std::size_t kept_capabilities();

} // namespace Sim
