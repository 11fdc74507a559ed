#pragma once

#include <cstddef>
#include <ostream>
#include <string>

/*
 * What a host's world holds that an operation, once undone, must leave as it
 * was: the heap's bytes and blocks, the dispatchers registered at the
 * entrypoint and the capabilities with a live reference.
 */
struct Footprint {
    std::size_t bytes;
    std::size_t blocks;
    std::size_t managed;
    std::size_t capabilities;

    bool operator==(Footprint const &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, Footprint const &f) {
    return os << "{bytes " << f.bytes << ", blocks " << f.blocks << ", managed " << f.managed
              << ", capabilities " << f.capabilities << "}";
}

/* What `after` holds beside `before`, in words ("16 bytes more, 1 block more"); "" when equal. */
inline std::string footprint_change(Footprint const &before, Footprint const &after) {
    std::string text;
    auto const part = [&](std::size_t b, std::size_t a, char const *one, char const *many) {
        if (a == b)
            return;
        std::size_t const by = a > b ? a - b : b - a;
        text += (text.empty() ? "" : ", ") + std::to_string(by) + ' ' + (by == 1 ? one : many) +
                (a > b ? " more" : " fewer");
    };
    part(before.bytes, after.bytes, "byte", "bytes");
    part(before.blocks, after.blocks, "block", "blocks");
    part(before.managed, after.managed, "dispatcher registered", "dispatchers registered");
    part(before.capabilities, after.capabilities, "capability", "capabilities");
    return text;
}
