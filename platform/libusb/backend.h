#pragma once

#include <orbeln/allocator.h>
#include <orbeln/capability.h>
#include <orbeln/env.h>
#include <orbeln/signal_context.h>

/*
 * The USB library's backend. Init returns once the USB device is present and
 * usable; from then on the backend raises `sigh` whenever USB I/O is pending.
 * It receives its own reference on the capability, which it may keep.
 */
void libusb_orbeln_backend_init(Orbeln::Env &env, Orbeln::Allocator &alloc,
                                Orbeln::Capability<Orbeln::Signal_context> sigh);

/*
 * Set by the component when an I/O signal arrives, cleared by the backend's
 * event handling. One flag for the whole component, written and read on the
 * entrypoint's thread only.
 */
extern bool libusb_orbeln_backend_signaling;
