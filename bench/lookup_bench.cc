/*
 * Our configuration lookup on the tags the peers parse, and over growing
 * start tags:
 *   lookup/orbeln/<tag>              the node made from the text, then the lookup
 *   lookup/orbeln_lookup_only/<tag>  the lookup on a node made beforehand
 *   lookup/scan_floor/<tag>          the floor: `name="` and the closing quote found by
 *                                    `memmem` and `memchr`, no parsing
 *   lookup/orbeln/size/<bytes>       node and lookup on a tag of about that size
 *   config/children/<bytes>          the node of a configuration of about that size, and
 *                                    the walk over its child nodes
 */

#include <cstring>
#include <string>

#include <benchmark/benchmark.h>
#include <orbeln/xml_node.h>
#include <util/string.h>
#include <util/xml_node_lookup.h>

#include "lookup_text.h"
#include "scan_floor.h"

namespace {

// Does the measured lookup once, outside the timing, so that no benchmark reports the speed of a
// wrong answer. The fallback `libusb` differs from the expected `usb0`, so a missing attribute
// fails the check as well.
bool finds_usb0(std::string const &text) {
    Orbeln::Xml_node const node(text.data(), text.size());
    return std::strcmp(node.attribute_or_default("name", "libusb").text(), "usb0") == 0;
}

void node_and_lookup(benchmark::State &state, std::string const &text) {
    if (!finds_usb0(text)) {
        state.SkipWithError("the lookup does not find name=\"usb0\"");
        return;
    }
    for (auto _ : state) {
        // Makes the compiler assume the text is used elsewhere, which keeps it from moving the
        // work on unchanging input out of the loop.
        benchmark::DoNotOptimize(text.data());
        Orbeln::Xml_node const node(text.data(), text.size());
        Orbeln::Filename name = node.attribute_or_default("name", "libusb");
        benchmark::DoNotOptimize(name);
    }
    // The small tag has 21 characters, so 1000 iterations count as 21000 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["tag_bytes"] = static_cast<double>(text.size());
}

void lookup_only(benchmark::State &state, std::string const &text) {
    if (!finds_usb0(text)) {
        state.SkipWithError("the lookup does not find name=\"usb0\"");
        return;
    }
    Orbeln::Xml_node const node(text.data(), text.size());
    for (auto _ : state) {
        // Passing the pointer through `DoNotOptimize` hides that it is the same node each time;
        // otherwise the lookup could be computed once before the loop.
        Orbeln::Xml_node const *view = &node;
        benchmark::DoNotOptimize(view);
        Orbeln::Filename name = view->attribute_or_default("name", "libusb");
        benchmark::DoNotOptimize(name);
    }
    // Counts the whole tag per lookup, although the node is made outside the timing.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void walk_children(benchmark::State &state, std::string const &text) {
    std::size_t children = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(text.data());
        Orbeln::Xml_node const node(text.data(), text.size());
        // Reset in each iteration, so that the counter reports the children of one walk and not
        // the sum over all iterations.
        children = 0;
        node.for_each_sub_node([&](Orbeln::Xml_node const &) { children++; });
        benchmark::DoNotOptimize(children);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["config_bytes"] = static_cast<double>(text.size());
    state.counters["children"] = static_cast<double>(children);
}

void scan_floor(benchmark::State &state, std::string const &text) {
    Scan_floor const floor("name");
    Lookup_value value;
    // `value.text` is compared only after a successful lookup, as `||` stops at the first failure.
    if (!floor.lookup(text, value) || std::strcmp(value.text, "usb0") != 0) {
        state.SkipWithError("the scan does not find name=\"usb0\"");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(text.data());
        bool found = floor.lookup(text, value);
        benchmark::DoNotOptimize(found);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The lambdas copy `text`, because the benchmarks run long after this call has returned and the
// caller's temporary string is gone.
void register_on(char const *tag_name, std::string const &text) {
    std::string const suffix = std::string("/") + tag_name;
    benchmark::RegisterBenchmark(("lookup/orbeln" + suffix).c_str(),
                                 [text](benchmark::State &state) { node_and_lookup(state, text); });
    benchmark::RegisterBenchmark(("lookup/orbeln_lookup_only" + suffix).c_str(),
                                 [text](benchmark::State &state) { lookup_only(state, text); });
    benchmark::RegisterBenchmark(("lookup/scan_floor" + suffix).c_str(),
                                 [text](benchmark::State &state) { scan_floor(state, text); });
}

// The initializer runs while the program's globals are set up, so the benchmarks are registered
// without a call from `main`; the variable exists only to trigger it.
[[maybe_unused]] bool const registered = [] {
    register_on("small", small_tag());
    register_on("attrs50", tag_with_attributes(50));
    // The sizes are 1 KiB, 64 KiB and 1 MiB, giving names such as `lookup/orbeln/size/1024`.
    for (std::size_t bytes : {std::size_t{1} << 10, std::size_t{64} << 10, std::size_t{1} << 20})
        register_on(("size/" + std::to_string(bytes)).c_str(), tag_of_size(bytes));
    for (std::size_t megabytes : {1, 2, 4, 10}) {
        // Shifting by 20 turns MiB into bytes: 1 becomes 1048576, a text that holds 61680 children
        // of 17 characters each.
        std::string const text = config_of_size(megabytes << 20);
        benchmark::RegisterBenchmark(
            ("config/children/" + std::to_string(megabytes << 20)).c_str(),
            [text](benchmark::State &state) { walk_children(state, text); })
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

} // namespace
