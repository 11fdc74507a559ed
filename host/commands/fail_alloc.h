#pragma once

#include <string>

#include <hosted/fault.h>

/* What `fail-alloc N ram|caps` arms: the Nth allocation from now fails with `fault`. */
struct Fail_alloc {
    unsigned n;
    Hosted::Fault fault;
};

/*
 * The command's two arguments, as scripts and a mount's control file take
 * them: N from 1 to 1000000 (decimal or 0x hexadecimal), then `ram` or
 * `caps`. Throws Usage_error with the reason.
 */
Fail_alloc fail_alloc_of(std::string const &n, std::string const &kind);
