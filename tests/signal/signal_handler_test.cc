/*
 * Follows a signal handler from registration at an entrypoint through dispatch to its removal, and
 * through failed construction. The handler registers itself in its constructor, and its destructor
 * asks the entrypoint to dissolve it. `Recording_entrypoint` sits between the two and notes what
 * it sees at those moments, while the hosted entrypoint behind it makes the capabilities and holds
 * pending signals. Reference and live-capability counts then show who still holds what.
 */
#include <climits>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include <hosted/capabilities.h>
#include <hosted/entrypoint.h>
#include <hosted/heap.h>
#include <orbeln/exception.h>
#include <signal/signal_handler.h>

namespace {

using Orbeln::Signal_dispatcher_base;
using Sigh = Orbeln::Capability<Orbeln::Signal_context>;

/*
 * An entrypoint that records what the binding asks of it and passes the
 * calls on to a hosted entrypoint, which makes real capabilities. It keeps a
 * copy of the capability it handed out, so it can see the handler's own
 * reference at the moment of `dissolve`.
 */
class Recording_entrypoint : public Orbeln::Entrypoint {
public:
    // Makes `manage` throw after it has counted the call but before the hosted entrypoint is
    // asked, so no capability comes into being.
    bool throw_in_manage = false;

    unsigned manages = 0;
    unsigned dissolves = 0;
    // Starts at the level the tests do not expect here, so a check for DISPATCH_PLAIN passes only
    // if `manage` has overwritten it.
    Signal_dispatcher_base::Dispatch_level level_in_manage = Signal_dispatcher_base::DISPATCH_IO;
    Signal_dispatcher_base *dissolved = nullptr;
    std::size_t references_in_dissolve = 0;

    // Holds a reference of its own for as long as the recorder lives, which the expected reference
    // counts below include.
    Sigh handed_out;
    Hosted::Entrypoint hosted;

    Sigh manage(Signal_dispatcher_base &dispatcher) override {
        manages++;
        // Read while the handler is still under construction, which is the one moment the level
        // can differ from its final value.
        level_in_manage = dispatcher.dispatch_level();
        if (throw_in_manage)
            throw std::runtime_error("manage refused");
        handed_out = hosted.manage(dispatcher);
        return handed_out;
    }

    void dissolve(Signal_dispatcher_base &dispatcher) override {
        dissolves++;
        dissolved = &dispatcher;
        // Has to come before the hosted `dissolve`, so that the count is the one on entry.
        references_in_dissolve = Hosted::references(handed_out);
        hosted.dissolve(dispatcher);
    }
};

// `on_signal` is virtual so that a pointer to `Target::on_signal` can lead to an override.
struct Target {
    unsigned calls = 0;

    virtual ~Target() = default;
    virtual void on_signal() { calls++; }
};

// The override leaves the base counter alone, so the two counters tell which body ran.
struct Derived_target : Target {
    unsigned override_calls = 0;

    void on_signal() override { override_calls++; }
};

using Handler = Orbeln::Signal_handler<Target, Orbeln::Entrypoint>;
using Io_handler = Orbeln::Io_signal_handler<Target, Orbeln::Entrypoint>;

/* A handler is destroyed inside a handle's destructor: nothing may throw out of it. */
static_assert(std::is_nothrow_destructible_v<Handler>);
static_assert(std::is_nothrow_destructible_v<Io_handler>);

// An I/O handler, too, registers as a plain one and takes on its I/O level only afterwards. Code
// in `manage` must therefore not rely on the level it reads there.
TEST(Signal_handler, level_is_plain_during_manage_and_final_after_construction) {
    {
        Recording_entrypoint ep;
        Target target;
        Handler handler(ep, target, &Target::on_signal);
        EXPECT_EQ(ep.level_in_manage, Signal_dispatcher_base::DISPATCH_PLAIN);
        EXPECT_EQ(handler.dispatch_level(), Signal_dispatcher_base::DISPATCH_PLAIN);
        EXPECT_EQ(ep.manages, 1u);
    }
    {
        Recording_entrypoint ep;
        Target target;
        Io_handler handler(ep, target, &Target::on_signal);
        EXPECT_EQ(ep.level_in_manage, Signal_dispatcher_base::DISPATCH_PLAIN);
        EXPECT_EQ(handler.dispatch_level(), Signal_dispatcher_base::DISPATCH_IO);
        EXPECT_EQ(ep.manages, 1u);
    }
}

// The count is no repeat factor: 0 still calls the member once, and UINT_MAX does not call it more
// often.
TEST(Signal_handler, each_dispatch_calls_the_member_once_whatever_the_count) {
    unsigned const counts[]{0, 1, 2, 1000, UINT_MAX};

    Recording_entrypoint ep;
    Target target;
    Io_handler handler(ep, target, &Target::on_signal);
    unsigned expected = 0;
    for (unsigned count : counts) {
        SCOPED_TRACE(count);
        handler.dispatch(count);
        EXPECT_EQ(target.calls, ++expected);
    }
}

TEST(Signal_handler, virtual_member_reaches_the_override) {
    Recording_entrypoint ep;
    Derived_target target;
    Io_handler handler(ep, target, &Target::on_signal);
    handler.dispatch(1);
    EXPECT_EQ(target.override_calls, 1u);
    EXPECT_EQ(target.calls, 0u);
}

// Two submissions made before the entrypoint runs merge into a single dispatch, so 3 and 1 lead to
// one call and not to two or four.
TEST(Signal_handler, raise_through_the_capability_is_delivered_as_one_dispatch) {
    Hosted::Entrypoint ep;
    Target target;
    Orbeln::Io_signal_handler<Target, Hosted::Entrypoint> handler(ep, target, &Target::on_signal);
    Hosted::Signal_transmitter transmitter(handler);
    transmitter.submit(3);
    transmitter.submit(1);
    EXPECT_EQ(ep.dispatch_pending(), 1u);
    EXPECT_EQ(target.calls, 1u);
}

TEST(Signal_handler, destruction_dissolves_once_before_dropping_its_reference) {
    Recording_entrypoint ep;
    Target target;
    // Declared outside the inner block so that it outlives the handler.
    Sigh earlier_copy;
    Signal_dispatcher_base *address = nullptr;
    {
        Io_handler handler(ep, target, &Target::on_signal);
        // Kept for comparison only; the handler is gone by the time it is used.
        address = &handler;
        earlier_copy = handler;
        /* The handler's, the recorder's and the copy. */
        EXPECT_EQ(Hosted::references(earlier_copy), 3u);
        EXPECT_EQ(ep.hosted.managed(), 1u);
        EXPECT_EQ(ep.dissolves, 0u);
    }
    EXPECT_EQ(ep.dissolves, 1u);
    EXPECT_EQ(ep.dissolved, address);
    // Still three, as before destruction: the handler lets go of its own reference only after
    // `dissolve` has returned.
    EXPECT_EQ(ep.references_in_dissolve, 3u);
    EXPECT_EQ(ep.hosted.managed(), 0u);

    /* Only the handler's own reference went; the copy is still good. */
    EXPECT_TRUE(earlier_copy.valid());
    EXPECT_EQ(Hosted::references(earlier_copy), 2u);
    // A submission through a dissolved capability is accepted but reaches nobody: nothing becomes
    // pending and the target is not called.
    Hosted::Signal_transmitter(earlier_copy).submit();
    EXPECT_EQ(ep.hosted.dispatch_pending(), 0u);
    EXPECT_EQ(target.calls, 0u);
}

TEST(Signal_handler, throwing_manage_leaves_nothing_behind) {
    std::size_t const live_before = Hosted::live_capabilities();
    Hosted::Heap heap;
    Recording_entrypoint ep;
    ep.throw_in_manage = true;
    Target target;

    // When the constructor throws, the new-expression hands the block back to `heap`, which the
    // two zero counts below confirm. `dissolves` stays 0 because the registration did not succeed.
    EXPECT_THROW(new (heap) Io_handler(ep, target, &Target::on_signal), std::runtime_error);
    EXPECT_EQ(ep.manages, 1u);
    EXPECT_EQ(ep.dissolves, 0u);
    EXPECT_EQ(Hosted::live_capabilities(), live_before);
    EXPECT_EQ(heap.blocks_outstanding(), 0u);
    EXPECT_EQ(heap.bytes_outstanding(), 0u);
}

TEST(Signal_handler, hosted_manage_fault_passes_on_without_registration) {
    std::size_t const live_before = Hosted::live_capabilities();
    Hosted::Entrypoint ep;
    // Here the failure arises in the hosted entrypoint itself, at its first `manage`, and has to
    // reach the caller as the matching exception type.
    ep.fail_manage(1, Hosted::Fault::OUT_OF_CAPS);
    Target target;
    using Hosted_handler = Orbeln::Io_signal_handler<Target, Hosted::Entrypoint>;
    EXPECT_THROW(Hosted_handler(ep, target, &Target::on_signal), Orbeln::Out_of_caps);
    EXPECT_EQ(ep.managed(), 0u);
    EXPECT_EQ(Hosted::live_capabilities(), live_before);
}

} // namespace
