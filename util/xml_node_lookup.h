#pragma once

#include <orbeln/xml_node.h>
#include <util/string.h>
#include <util/xml_attribute.h>

namespace Orbeln {

/*
 * The value of the attribute `name` among the attributes that follow the tag
 * name `tag_name`, or `default_value`. The search ends at the first attribute
 * of that name and at the first token where no well-formed attribute begins
 * (the end of the start tag, or a malformed attribute): then the default
 * stands. A found value gives at most its first 63 characters, up to a NUL
 * among them. No token reaches beyond the limit of `tag_name`, and each step
 * moves on by at least the two quotes of a value, so the search ends. Never
 * throws: an attribute is made only where it is well-formed (`Xml_attribute::at`).
 * Allocates nothing.
 */
inline String<64> attribute_or_default(Xml_attribute::Token const &tag_name, char const *name,
                                       String<64> default_value) {
    for (auto a = Xml_attribute::at(tag_name.next()); a; a = Xml_attribute::at(a->next_token()))
        if (a->has_name(name))
            return String<64>(a->value_text());
    return default_value;
}

inline String<64> Xml_node::attribute_or_default(char const *name, String<64> default_value) const {
    return Orbeln::attribute_or_default(_tag_name, name, default_value);
}

} // namespace Orbeln
