/*
 * Turns the heap's two counters into a line of text, empty only when both are zero.
 */
#include "mount/leak_check.h"

std::string leak_report(Hosted::Heap const &heap) {
    if (heap.blocks_outstanding() == 0 && heap.bytes_outstanding() == 0)
        return {};
    return "the heap still holds " + std::to_string(heap.bytes_outstanding()) + " bytes in " +
           std::to_string(heap.blocks_outstanding()) + " blocks";
}
