#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "peers/lookup_value.h"

/*
 * The floor of a lookup of one attribute: `name="` found with `memmem` and
 * the closing quote with `memchr` over the same text, the value copied as
 * the lookups copy it. No parsing: it checks nothing of the text's shape,
 * so it is no lookup, only the least work that finds the same value.
 */
class Scan_floor {
public:
    explicit Scan_floor(char const *name) : _needle(std::string(name) + "=\"") {}

    bool lookup(std::string_view text, Lookup_value &out) const {
        void const *const at = memmem(text.data(), text.size(), _needle.data(), _needle.size());
        if (at == nullptr)
            return false;
        char const *const value = static_cast<char const *>(at) + _needle.size();
        std::size_t const rest = std::size_t(text.data() + text.size() - value);
        void const *const close = std::memchr(value, '"', rest);
        if (close == nullptr)
            return false;
        out.assign(value, std::size_t(static_cast<char const *>(close) - value));
        return true;
    }

private:
    std::string _needle;
};
