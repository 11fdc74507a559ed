#pragma once

#include <gtest/gtest.h>

#include <hosted/fault.h>
#include <orbeln/exception.h>

/* A fault armed at the nth call from now, with the exception it throws. */
struct Fault_case {
    char const *name;
    Hosted::Fault fault;
    unsigned n;
};

/* The next call with one exception, a later call with the other. */
inline constexpr Fault_case fault_cases[]{
    {"next, ram", Hosted::Fault::OUT_OF_RAM, 1},
    {"second, caps", Hosted::Fault::OUT_OF_CAPS, 2},
};

/* Expects `call` to throw the exception that stands for `fault`. */
template <typename Call>
void expect_fault(Hosted::Fault fault, Call const &call) {
    if (fault == Hosted::Fault::OUT_OF_RAM)
        EXPECT_THROW(call(), Orbeln::Out_of_ram);
    else
        EXPECT_THROW(call(), Orbeln::Out_of_caps);
}
