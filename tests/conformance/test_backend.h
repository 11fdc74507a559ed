#pragma once

#include <functional>
#include <vector>

#include <libusb/backend.h>

/*
 * The USB backend of the conformance tests, defined in the test executable
 * and exported from it, so that a loaded plug-in calls it. It records every
 * init and keeps the capability it was given; `on_init`, when set, runs in
 * init and may throw.
 */
struct Test_backend {
    std::vector<Orbeln::Capability<Orbeln::Signal_context>> capabilities;
    std::function<void()> on_init;

    static Test_backend &instance();

    void reset() {
        capabilities.clear();
        on_init = nullptr;
        libusb_orbeln_backend_signaling = false;
    }
};
