#pragma once

#include <cstddef>

#include <orbeln/capability.h>

namespace Hosted {

/* Live references on the capability `cap` refers to; 0 for an invalid one. */
std::size_t references(Orbeln::Native_capability const &cap);

/* Capability records alive in the process (each is freed with its last reference). */
std::size_t live_capabilities();

} // namespace Hosted
