#pragma once

#include <cstddef>

/*
 * What the global `operator new` of this test program has handed out: the
 * test binary replaces it (counted_new.cc), and the runtime library it links
 * allocates through the replacement too. Thread-safe.
 */
namespace Counted_new {

/* Blocks allocated and not yet freed. */
std::size_t live_blocks();

/* Size asked for by the most recent allocation. */
std::size_t last_size();

} // namespace Counted_new
