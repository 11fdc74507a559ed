#pragma once

#include <cstddef>

#include <orbeln/byte_range.h>
#include <orbeln/exception.h>
#include <util/text.h>
#include <util/token.h>

namespace Orbeln {

/*
 * One attribute of a start tag, viewed in the node's text, which it does not
 * own: the text must outlive the attribute. An attribute is a name, an equals
 * sign and a value in double quotes; tab, newline and space may stand in any
 * amount before each of the three, and nothing else may. Values are taken
 * character for character: no entities, no escapes, double quotes only.
 *
 * An attribute exists only in well-formed shape: the constructor throws
 * `Invalid_syntax` otherwise. `well_formed_at` answers the same question
 * without throwing.
 */
class Xml_attribute {
public:
    /* Identifiers: letters, '_' and ':' anywhere; '-', '.' and digits after the first. */
    struct Scanner_policy_xml_identifier {
        static bool is_identifier_char(char c, std::size_t i) {
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':')
                return true;
            return i > 0 && (c == '-' || c == '.' || (c >= '0' && c <= '9'));
        }
    };

    using Token = Orbeln::Token<Scanner_policy_xml_identifier>;

    /* The attribute at the given token is malformed. */
    class Invalid_syntax : public Exception {};

    /*
     * Parses the attribute that begins at `t`, or behind it when `t` is
     * whitespace. Throws `Invalid_syntax` when it is malformed.
     */
    explicit Xml_attribute(Token t) : Xml_attribute(Parts(t)) {
        if (!_well_formed(_name, _equals, _value))
            throw Invalid_syntax();
    }

    /* Whether the constructor would succeed at `t`; never throws. */
    static bool well_formed_at(Token t) {
        Parts const parts(t);
        return _well_formed(parts.name, parts.equals, parts.value);
    }

    /* Whether the attribute's name is exactly the NUL-terminated `name`, case included. */
    bool has_name(char const *name) const {
        return strlen(name) == _name.length() &&
               compare_bounded(name, _name.first(), _name.length()) == 0;
    }

    /*
     * The characters between the quotes, up to the first NUL among them; the
     * range points into the node's text.
     */
    Const_byte_range_ptr value_text() const {
        char const *const start = _value.first() + 1;
        std::size_t const between = _value.length() - 2;
        std::size_t count = 0;
        while (count < between && start[count] != 0)
            count++;
        return {start, count};
    }

    /* The token behind the value, where the next attribute may begin. */
    Token next_token() const { return _value.next(); }

private:
    Token _name;
    Token _equals;
    Token _value;

    /* The three tokens of an attribute at `t`, all made before any is checked. */
    struct Parts {
        Token name, equals, value;

        explicit Parts(Token t)
            : name(t.skip_whitespace()), equals(name.next().skip_whitespace()),
              value(equals.next().skip_whitespace()) {}
    };

    explicit Xml_attribute(Parts const &parts)
        : _name(parts.name), _equals(parts.equals), _value(parts.value) {}

    static bool _well_formed(Token const &name, Token const &equals, Token const &value) {
        if (name.kind() != Token::IDENTIFIER)
            return false;
        if (equals.length() == 0 || equals.first()[0] != '=')
            return false;
        return value.length() != 0 && value.first() != nullptr && value.first()[0] == '"' &&
               Token::quoted_length(value.first(), value.length()) != 0;
    }
};

} // namespace Orbeln
