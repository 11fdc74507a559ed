#pragma once

#include <string>

#include <hosted/heap.h>

/* What the heap still holds, as one line; empty when it holds nothing. */
std::string leak_report(Hosted::Heap const &heap);
