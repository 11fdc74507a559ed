#pragma once

#include <cstddef>

/*
 * What the global `operator new` of this test program has handed out: the
 * test binary replaces it (counted_new.cc), and the runtime library it links
 * allocates through the replacement too. Thread-safe. The thread sanitizer's
 * runtime defines the operators itself; under it nothing is counted.
 */
namespace Counted_new {

/* Whether this program's operator new is the counting one. */
bool counting();

/* Blocks allocated and not yet freed. */
std::size_t live_blocks();

/* Size asked for by the most recent allocation. */
std::size_t last_size();

} // namespace Counted_new
