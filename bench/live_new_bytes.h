#pragma once

#include <cstddef>

/*
 * Bytes held by blocks from the global `operator new` that are alive now,
 * counted by their usable size (malloc_usable_size). A program that links
 * live_new_bytes.cc replaces the global operator new and delete with
 * counting ones; shared libraries it loads use them too, so the runtime's
 * records of capabilities and registrations show up here.
 */
std::size_t live_new_bytes();
