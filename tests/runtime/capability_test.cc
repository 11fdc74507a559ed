/*
 * Checks the reference counting of capability values against records made by a real entrypoint.
 * Tests obtain a capability from `manage`, then copy, move, assign or drop it and compare the
 * count on its record with the number of holders. The process-wide number of live capabilities,
 * compared with its value at the start of the test, shows when a record comes and goes. Dissolving
 * the context and dropping references are independent: either may happen first.
 */
#include <utility>

#include <gtest/gtest.h>

#include "recording_dispatcher.h"
#include <hosted/capabilities.h>
#include <hosted/entrypoint.h>

namespace {

using Cap = Orbeln::Capability<Orbeln::Signal_context>;

/* A managed dispatcher whose capability the test holds. */
class Capability_test : public ::testing::Test {
protected:
    Hosted::Entrypoint ep;
    Recording_dispatcher dispatcher;
    // Taken as a baseline because the count is not tied to this fixture's entrypoint; tests
    // compare with it instead of with zero.
    std::size_t const live_before = Hosted::live_capabilities();

    // Runs for every test, including those that never managed the dispatcher or already dissolved
    // it, so `dissolve` has to accept a context that is not managed.
    ~Capability_test() override { ep.dissolve(dispatcher); }
};

TEST_F(Capability_test, default_capability_is_invalid_and_holds_nothing) {
    Cap cap;
    EXPECT_FALSE(cap.valid());
    EXPECT_EQ(cap.record(), nullptr);
    EXPECT_EQ(Hosted::references(cap), 0u);

    /* Copying, dropping and raising through an invalid one do nothing. */
    Cap copy(cap);
    copy._inc();
    copy._dec();
    EXPECT_FALSE(copy.valid());
    Hosted::Signal_transmitter(cap).submit();
    EXPECT_EQ(ep.dispatch_pending(), 0u);
    EXPECT_EQ(Hosted::live_capabilities(), live_before);
}

TEST_F(Capability_test, copies_moves_and_assignments_keep_exact_counts) {
    Cap cap = ep.manage(dispatcher);
    ASSERT_TRUE(cap.valid());
    EXPECT_EQ(Hosted::references(cap), 1u);
    EXPECT_EQ(Hosted::live_capabilities(), live_before + 1);

    Cap copy(cap);
    EXPECT_EQ(copy.record(), cap.record());
    EXPECT_EQ(Hosted::references(cap), 2u);

    // A move hands over the reference: the count stays at 2 and the source turns invalid.
    Cap moved(std::move(copy));
    EXPECT_FALSE(copy.valid());
    EXPECT_EQ(Hosted::references(cap), 2u);

    Cap assigned;
    assigned = cap;
    EXPECT_EQ(Hosted::references(cap), 3u);

    Cap &alias = assigned;
    assigned = alias;
    EXPECT_EQ(Hosted::references(cap), 3u);

    assigned = std::move(alias);
    EXPECT_TRUE(assigned.valid());
    EXPECT_EQ(Hosted::references(cap), 3u);

    // Holders are now `cap`, `assigned` and `moved`; moving the last one on keeps the total at 3.
    Cap move_assigned;
    move_assigned = std::move(moved);
    EXPECT_FALSE(moved.valid());
    EXPECT_EQ(Hosted::references(cap), 3u);

    /* Assigning an invalid capability drops the reference held before. */
    assigned = Cap();
    EXPECT_FALSE(assigned.valid());
    EXPECT_EQ(Hosted::references(cap), 2u);

    move_assigned._dec();
    EXPECT_FALSE(move_assigned.valid());
    EXPECT_EQ(Hosted::references(cap), 1u);
    EXPECT_EQ(Hosted::live_capabilities(), live_before + 1);
}

TEST_F(Capability_test, explicit_drop_leaves_nothing_for_the_destructor) {
    Cap cap = ep.manage(dispatcher);
    {
        Cap copy(cap);
        // The drop also makes `copy` invalid. Were it still valid, its destructor would take the
        // count from 1 to 0 while `cap` is in use.
        copy._dec();
        EXPECT_EQ(Hosted::references(cap), 1u);
    }
    EXPECT_EQ(Hosted::references(cap), 1u);
}

TEST_F(Capability_test, inc_adds_one_reference_that_a_dec_takes_back) {
    Cap cap = ep.manage(dispatcher);
    Cap other(cap);
    // Two holders but three references: the extra one belongs to no value until something adopts
    // it.
    other._inc();
    EXPECT_EQ(Hosted::references(cap), 3u);
    /* `_dec` on one holder drops one reference and forgets the record. */
    other._dec();
    EXPECT_EQ(Hosted::references(cap), 2u);
    /* The reference taken by `_inc` is adopted by a new holder. */
    Cap adopted(cap.record());
    // Building from a raw record adds no reference, so the count stays at 2 and now matches the
    // two valid holders, `cap` and `adopted`.
    EXPECT_EQ(Hosted::references(cap), 2u);
}

TEST_F(Capability_test, record_is_freed_with_its_last_reference) {
    {
        Cap cap = ep.manage(dispatcher);
        Cap copy(cap);
        cap = Cap();
        EXPECT_EQ(Hosted::live_capabilities(), live_before + 1);
        EXPECT_EQ(Hosted::references(copy), 1u);
    }
    EXPECT_EQ(Hosted::live_capabilities(), live_before);

    /* The context stays managed without a capability, and can be dissolved. */
    EXPECT_EQ(ep.managed(), 1u);
    ep.dissolve(dispatcher);
    EXPECT_EQ(ep.managed(), 0u);
}

TEST_F(Capability_test, record_outlives_dissolve_until_its_last_reference) {
    Cap cap = ep.manage(dispatcher);
    ep.dissolve(dispatcher);
    EXPECT_TRUE(cap.valid());
    EXPECT_EQ(Hosted::references(cap), 1u);
    EXPECT_EQ(Hosted::live_capabilities(), live_before + 1);
    // With the context already dissolved, this last reference is all that kept the record counted
    // as live.
    cap._dec();
    EXPECT_EQ(Hosted::live_capabilities(), live_before);
}

} // namespace
