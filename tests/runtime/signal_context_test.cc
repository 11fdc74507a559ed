/*
 * Checks the state of a newly built signal dispatcher, down to the bytes of its Signal_context
 * base, and the faults that can be armed against its construction. An armed fault is shared state
 * outside the objects, so it hits whichever construction comes nth.
 */
#include <cstdint>
#include <cstring>
#include <optional>

#include <gtest/gtest.h>

#include "fault_cases.h"
#include "recording_dispatcher.h"
#include <hosted/capabilities.h>
#include <hosted/entrypoint.h>
#include <hosted/fault.h>
#include <orbeln/exception.h>

namespace {

TEST(Signal_context, constructs_unregistered) {
    Hosted::Entrypoint ep;
    Recording_dispatcher dispatcher;
    EXPECT_EQ(dispatcher.dispatch_level(), Orbeln::Signal_dispatcher_base::DISPATCH_PLAIN);
    /* The framework's layout: virtual table, registration, the two locks, the capability. */
    auto const field = [&](std::size_t offset, auto value) {
        // The cast to the base comes first because the offsets count from that subobject. The
        // `value` argument only sets the type and size to read.
        std::memcpy(&value,
                    reinterpret_cast<char const *>(
                        static_cast<Orbeln::Signal_context const *>(&dispatcher)) +
                        offset,
                    sizeof value);
        return value;
    };
    EXPECT_EQ(field(8, std::uintptr_t()), 0u);
    EXPECT_EQ(field(16, Orbeln::Lock::State()), Orbeln::Lock::UNLOCKED);
    EXPECT_EQ(field(20, Orbeln::Lock::State()), Orbeln::Lock::UNLOCKED);
    EXPECT_EQ(field(24, std::uintptr_t()), 0u);
    EXPECT_EQ(ep.managed(), 0u);
    /* Dissolving what was never managed changes nothing. */
    ep.dissolve(dispatcher);
    EXPECT_EQ(ep.managed(), 0u);
}

TEST(Signal_context, construction_fault_fires_at_the_nth_once) {
    for (Fault_case const &c : fault_cases) {
        SCOPED_TRACE(c.name);
        Hosted::fail_signal_context(c.n, c.fault);
        // Empty optionals construct no dispatcher, so only the emplace() calls below use up the
        // fault's count.
        std::optional<Recording_dispatcher> made[4];
        for (unsigned i = 1; i <= 4; ++i) {
            SCOPED_TRACE(i);
            if (i != c.n)
                EXPECT_NO_THROW(made[i - 1].emplace());
            else
                expect_fault(c.fault, [&] { made[i - 1].emplace(); });
            // An emplace() whose constructor throws leaves the optional empty: with n = 2, slots
            // 1, 3 and 4 are filled.
            EXPECT_EQ(made[i - 1].has_value(), i != c.n);
        }
    }
}

TEST(Signal_context, disarm_clears_an_armed_fault) {
    Hosted::fail_signal_context(1, Hosted::Fault::OUT_OF_RAM);
    Hosted::disarm_faults();
    EXPECT_NO_THROW(Recording_dispatcher());
}

} // namespace
