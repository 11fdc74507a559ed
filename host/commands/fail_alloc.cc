#include "commands/fail_alloc.h"

#include "base/usage_error.h"
#include "commands/command.h"
#include "commands/command_words.h"

Fail_alloc fail_alloc_of(std::string const &n, std::string const &kind) {
    std::uint64_t const count = parse_number(n, "N");
    // Checked in 64 bits, before the cast to unsigned could drop high bits.
    if (count == 0 || count > 1000000)
        throw Usage_error("fail-alloc: N counts from 1 to 1000000");
    if (kind != "ram" && kind != "caps")
        throw Usage_error(usage_message("fail-alloc"));
    return {static_cast<unsigned>(count),
            kind == "ram" ? Hosted::Fault::OUT_OF_RAM : Hosted::Fault::OUT_OF_CAPS};
}
