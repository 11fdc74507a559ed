/*
 * Reads a configuration text and turns it into the list of plug-ins it names, one per child node
 * of <vfs>. read_config_file supplies the text, the Configuration constructor parses and checks
 * it, and what it rejects is thrown as Config_error. The Expat check stands apart from this: it
 * returns a message and does not throw for malformed text.
 */
#include "configuration.h"

#include <expat.h>
#include <fstream>
#include <sstream>

namespace {

std::string view_text(Orbeln::Const_byte_range_ptr const &r) {
    return std::string(r.start, r.num_bytes);
}

// ASCII letters, digits, _ and - pass; XML also allows names such as a.b or a:b, which are refused
// here.
bool is_plugin_name(std::string const &name) {
    if (name.empty())
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-'))
            return false;
    return true;
}

} // namespace

// An empty result means well-formed. The final 1 tells Expat that the text is complete, so a
// missing end tag counts as an error. Expat counts columns from 0, hence the + 1. The message has
// to be built before the parser is freed, as it reads the error from it.
std::string xml_well_formedness_warning(std::string const &text) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser)
        return "cannot check the configuration: out of memory";
    std::string warning;
    if (XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_ERROR) {
        std::ostringstream s;
        s << "configuration is not well-formed XML at line " << XML_GetCurrentLineNumber(parser)
          << ", column " << XML_GetCurrentColumnNumber(parser) + 1 << ": "
          << XML_ErrorString(XML_GetErrorCode(parser));
        warning = s.str();
    }
    XML_ParserFree(parser);
    return warning;
}

// The root node is built over the characters of _text, whose place on the heap stays the same when
// the owning pointer is moved. Two children of one type give two entries.
Configuration::Configuration(std::string text)
    : _text(std::make_unique<std::string const>(std::move(text))) {
    try {
        Orbeln::Xml_node const root(_text->data(), _text->size());
        if (view_text(root.type()) != "vfs")
            throw Config_error("the configuration's node is <" + view_text(root.type()) +
                               ">, not <vfs>");
        root.for_each_sub_node([&](Orbeln::Xml_node const &node) {
            std::string type = view_text(node.type());
            if (!is_plugin_name(type))
                throw Config_error("<" + type + "> names no plug-in");
            _plugins.push_back({std::move(type), node});
        });
    } catch (Orbeln::Xml_node::Invalid_syntax const &e) {
        throw Config_error(std::string("configuration: ") + e.message());
    }
    if (_plugins.empty())
        throw Config_error("the configuration names no plug-in: add a child to <vfs>");
}

std::string read_config_file(std::string const &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw Config_error("cannot read the configuration " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}
