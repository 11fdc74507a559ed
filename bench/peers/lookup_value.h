#pragma once

#include <cstddef>
#include <cstring>

/*
 * What every lookup delivers, ours and the peers': the attribute's value cut
 * to 63 characters and ended by NUL, as the file name holds it.
 */
struct Lookup_value {
    char text[64] = {};

    void assign(char const *value, std::size_t length) {
        if (length > sizeof(text) - 1)
            length = sizeof(text) - 1;
        std::memcpy(text, value, length);
        text[length] = 0;
    }

    void assign(char const *value) { assign(value, std::strlen(value)); }
};
