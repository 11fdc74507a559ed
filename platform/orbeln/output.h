#pragma once

#include <cstddef>

#include <orbeln/interface.h>

namespace Orbeln {

/* A character output: single characters, or a text with a count. */
class Output : public Interface {
public:
    virtual void out_char(char c) = 0;

    /* Writes at most `n` characters of `s`, stopping early at a NUL. */
    virtual void out_string(char const *s, std::size_t n) = 0;
};

/* Writes the NUL-terminated text `s` to `output`; a null text writes nothing. */
void print(Output &output, char const *s);

} // namespace Orbeln
