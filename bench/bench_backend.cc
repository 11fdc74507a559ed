/*
 * One function-local static carries the capability from init to last_capability, which returns a
 * copy, until forget empties it; the signaling flag is only ever cleared here.
 */
#include "bench_backend.h"

#include <utility>

#include <libusb/backend.h>

bool libusb_orbeln_backend_signaling = false;

namespace {

Orbeln::Capability<Orbeln::Signal_context> &kept() {
    static Orbeln::Capability<Orbeln::Signal_context> capability;
    return capability;
}

} // namespace

void libusb_orbeln_backend_init(Orbeln::Env &, Orbeln::Allocator &,
                                Orbeln::Capability<Orbeln::Signal_context> sigh) {
    kept() = std::move(sigh);
}

namespace Bench_backend {

Orbeln::Capability<Orbeln::Signal_context> last_capability() {
    return kept();
}

void handle_events() {
    libusb_orbeln_backend_signaling = false;
}

void forget() {
    // Without this the static would hold its reference until process exit, past the environment
    // whose init supplied it.
    kept() = Orbeln::Capability<Orbeln::Signal_context>();
}

} // namespace Bench_backend
