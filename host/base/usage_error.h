#pragma once

#include <stdexcept>
#include <string>

/* A malformed command, an unknown handle or a bad number: the user's mistake. */
class Usage_error : public std::runtime_error {
public:
    explicit Usage_error(std::string const &what) : std::runtime_error(what) {}
};
