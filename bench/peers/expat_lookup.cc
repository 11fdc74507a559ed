/*
 * Reads one attribute of a text's first element with an Expat parser kept across calls: `lookup`
 * leaves the name and the output in the shared state, and the start-tag handler, run from within
 * XML_Parse, searches and copies.
 */
#include <cstring>

#include <expat.h>

#include "lookup_peers.h"

/* Stops the parser at the first start tag, once its attributes are known. */
struct Expat_lookup::State {
    XML_Parser parser = XML_ParserCreate(nullptr);
    char const *name = nullptr;
    Lookup_value *out = nullptr;
    bool found = false;

    static void on_start(void *data, XML_Char const *, XML_Char const **attributes) {
        auto &state = *static_cast<State *>(data);
        for (XML_Char const **attribute = attributes; *attribute; attribute += 2) {
            if (std::strcmp(attribute[0], state.name) == 0) {
                state.out->assign(attribute[1]);
                state.found = true;
                break;
            }
        }
        XML_StopParser(state.parser, XML_FALSE);
    }
};

Expat_lookup::Expat_lookup() : _state(std::make_unique<State>()) {}

Expat_lookup::~Expat_lookup() {
    XML_ParserFree(_state->parser);
}

bool Expat_lookup::lookup(std::string_view text, char const *name, Lookup_value &out) {
    State &state = *_state;
    // A reset drops the handlers and the user data, so both are set again on each call.
    XML_ParserReset(state.parser, nullptr);
    XML_SetUserData(state.parser, &state);
    XML_SetStartElementHandler(state.parser, State::on_start);
    state.name = name;
    state.out = &out;
    state.found = false;
    // Stopping the parser makes XML_Parse report an error even after a hit, so `found` gives the
    // answer, not the status.
    XML_Parse(state.parser, text.data(), static_cast<int>(text.size()), XML_TRUE);
    return state.found;
}
