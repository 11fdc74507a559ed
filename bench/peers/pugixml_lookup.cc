/*
 * Finds an attribute of the root element with pugixml, copying the text into a scratch buffer that
 * the parsed document then points into until the next call replaces both.
 */
#include <cstring>
#include <vector>

#include <pugixml.hpp>

#include "lookup_peers.h"

/* The in-place parser writes into its input, so each call parses a fresh copy. */
struct Pugixml_lookup::State {
    unsigned options;
    pugi::xml_document doc;
    std::vector<char> scratch;
};

Pugixml_lookup::Pugixml_lookup(bool minimal)
    : _state(std::make_unique<State>(
          State{minimal ? pugi::parse_minimal : pugi::parse_default, {}, {}})) {}

Pugixml_lookup::~Pugixml_lookup() = default;

bool Pugixml_lookup::lookup(std::string_view text, char const *name, Lookup_value &out) {
    State &state = *_state;
    // The buffer only grows; the parser gets the text's own size, so older bytes past it are not
    // read.
    if (state.scratch.size() < text.size())
        state.scratch.resize(text.size());
    std::memcpy(state.scratch.data(), text.data(), text.size());
    pugi::xml_parse_result result =
        state.doc.load_buffer_inplace(state.scratch.data(), text.size(), state.options);
    if (!result)
        return false;
    // Neither option set keeps declarations or comments as nodes, so the first child is the root
    // element.
    pugi::xml_attribute attr = state.doc.first_child().attribute(name);
    if (!attr)
        return false;
    out.assign(attr.value());
    return true;
}
