#pragma once

#include <cstddef>

#include <orbeln/capability.h>

namespace Hosted {

/* Live references on the capability `cap` refers to; 0 for an invalid one. */
std::size_t references(Orbeln::Native_capability const &cap);

/*
 * Capabilities with at least one live reference; the runtime's object behind
 * one is freed once it is also withdrawn from its entrypoint.
 */
std::size_t live_capabilities();

} // namespace Hosted
