/*
 * Passes a C string to an output with its measured length.
 */
#include <cstring>

#include <orbeln/output.h>

// Null prints nothing; otherwise `s` must be zero-terminated.
void Orbeln::print(Output &output, char const *s) {
    if (s != nullptr)
        output.out_string(s, std::strlen(s));
}
