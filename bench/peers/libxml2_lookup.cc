/*
 * Looks up one attribute of the root element with libxml2 in two ways. The tree lookup builds a
 * whole document, walks the root's attribute list and frees the document again. The reader lookup
 * steps to the first node and asks for the attribute by name, building no document of its own to
 * walk.
 */
#include <cstring>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlreader.h>

#include "lookup_peers.h"

namespace {

/* No network, no blank nodes, short texts kept inside the nodes. */
constexpr int parse_options = XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_COMPACT |
                              XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_HUGE;

} // namespace

struct Libxml2_tree_lookup::State {
    xmlParserCtxtPtr context = xmlNewParserCtxt();
};

Libxml2_tree_lookup::Libxml2_tree_lookup() : _state(std::make_unique<State>()) {}

Libxml2_tree_lookup::~Libxml2_tree_lookup() {
    xmlFreeParserCtxt(_state->context);
}

bool Libxml2_tree_lookup::lookup(std::string_view text, char const *name, Lookup_value &out) {
    xmlDocPtr doc = xmlCtxtReadMemory(_state->context, text.data(), static_cast<int>(text.size()),
                                      nullptr, nullptr, parse_options);
    if (!doc)
        return false;
    bool found = false;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    for (xmlAttrPtr attr = root ? root->properties : nullptr; attr; attr = attr->next) {
        if (std::strcmp(reinterpret_cast<char const *>(attr->name), name) != 0)
            continue;
        xmlNodePtr value = attr->children;
        // A value is a list of nodes; a single text node can be copied straight from the tree.
        if (value && value->type == XML_TEXT_NODE && !value->next) {
            out.assign(reinterpret_cast<char const *>(value->content));
        } else {
            // Entity references stay separate nodes, as XML_PARSE_NOENT is not set, so the pieces
            // are joined here with the entities replaced. An empty value may have no node at all
            // and then gives "".
            xmlChar *joined = xmlNodeListGetString(doc, value, 1);
            out.assign(joined ? reinterpret_cast<char const *>(joined) : "");
            xmlFree(joined);
        }
        found = true;
        break;
    }
    // The document belongs to the caller, not to the context, and `out` holds its own copy by now.
    xmlFreeDoc(doc);
    return found;
}

struct Libxml2_reader_lookup::State {
    xmlTextReaderPtr reader = nullptr;
};

Libxml2_reader_lookup::Libxml2_reader_lookup() : _state(std::make_unique<State>()) {}

Libxml2_reader_lookup::~Libxml2_reader_lookup() {
    if (_state->reader)
        xmlFreeTextReader(_state->reader);
}

bool Libxml2_reader_lookup::lookup(std::string_view text, char const *name, Lookup_value &out) {
    State &state = *_state;
    int const size = static_cast<int>(text.size());
    // A reader is made together with its first text, so creation waits for the first call.
    if (!state.reader)
        state.reader = xmlReaderForMemory(text.data(), size, nullptr, nullptr, parse_options);
    else if (xmlReaderNewMemory(state.reader, text.data(), size, nullptr, nullptr, parse_options) !=
             0)
        return false;
    if (!state.reader || xmlTextReaderRead(state.reader) != 1)
        return false;
    auto const *wanted = reinterpret_cast<xmlChar const *>(name);
    if (xmlTextReaderMoveToAttribute(state.reader, wanted) != 1)
        return false;
    // The string belongs to the reader and lasts only until it moves on, hence the copy.
    xmlChar const *value = xmlTextReaderConstValue(state.reader);
    out.assign(value ? reinterpret_cast<char const *>(value) : "");
    return true;
}
