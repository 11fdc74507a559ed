/*
 * General XML parsers doing what the configuration lookup does, on the same
 * tags: `lookup/<parser>/small` and `lookup/<parser>/attrs50`.
 */

#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "lookup_text.h"
#include "peers/lookup_peers.h"

namespace {

// `Peer` must be default-constructible and offer `lookup(text, name, value)`, whose result
// converts to bool. One object serves the check and all iterations, so its construction is not
// timed, and whatever state it keeps carries over between lookups.
template <typename Peer>
void peer_lookup(benchmark::State &state, std::string const &text) {
    Peer peer;
    Lookup_value value;
    if (!peer.lookup(text, "name", value) || std::strcmp(value.text, "usb0") != 0) {
        state.SkipWithError("the parser does not find name=\"usb0\"");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(text.data());
        bool found = peer.lookup(text, "name", value);
        benchmark::DoNotOptimize(found);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

template <typename Peer>
void register_peer(char const *peer_name) {
    struct Tag {
        char const *name;
        std::string text;
    };
    for (Tag const &tag : {Tag{"small", small_tag()}, Tag{"attrs50", tag_with_attributes(50)}}) {
        std::string name = std::string("lookup/") + peer_name + "/" + tag.name;
        // Copies the text into the lambda, since `tag` refers to a temporary list that is gone
        // when the loop ends, before the benchmark runs.
        benchmark::RegisterBenchmark(name.c_str(), [text = tag.text](benchmark::State &state) {
            peer_lookup<Peer>(state, text);
        });
    }
}

// Runs during the initialization of globals; six parsers on two tags make twelve benchmarks.
[[maybe_unused]] bool const registered = [] {
    register_peer<Expat_lookup>("expat");
    register_peer<Libxml2_tree_lookup>("libxml2_tree");
    register_peer<Libxml2_reader_lookup>("libxml2_reader");
    register_peer<Pugixml_lookup>("pugixml");
    register_peer<Pugixml_minimal_lookup>("pugixml_minimal");
    register_peer<Tinyxml2_lookup>("tinyxml2");
    return true;
}();

} // namespace
