/*
 * Parses each text into one tinyxml2 document kept across calls, then copies the root element's
 * attribute out, since the next parse clears the strings the document owns.
 */
#include <tinyxml2.h>

#include "lookup_peers.h"

/* Entities are left undecoded, as our lookup leaves them. */
struct Tinyxml2_lookup::State {
    tinyxml2::XMLDocument doc{false, tinyxml2::PRESERVE_WHITESPACE};
};

Tinyxml2_lookup::Tinyxml2_lookup() : _state(std::make_unique<State>()) {}

Tinyxml2_lookup::~Tinyxml2_lookup() = default;

bool Tinyxml2_lookup::lookup(std::string_view text, char const *name, Lookup_value &out) {
    tinyxml2::XMLDocument &doc = _state->doc;
    if (doc.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS)
        return false;
    tinyxml2::XMLElement const *root = doc.RootElement();
    // A null covers both a missing root and a missing attribute.
    char const *value = root ? root->Attribute(name) : nullptr;
    if (!value)
        return false;
    out.assign(value);
    return true;
}
