/*
 * Acts as the USB backend by storing each signal capability before running the test's hook, so a
 * throwing hook still leaves it recorded.
 */
#include "test_backend.h"

bool libusb_orbeln_backend_signaling = false;

Test_backend &Test_backend::instance() {
    static Test_backend backend;
    return backend;
}

void libusb_orbeln_backend_init(Orbeln::Env &, Orbeln::Allocator &,
                                Orbeln::Capability<Orbeln::Signal_context> sigh) {
    Test_backend &b = Test_backend::instance();
    b.capabilities.push_back(sigh);
    if (b.on_init)
        b.on_init();
}
