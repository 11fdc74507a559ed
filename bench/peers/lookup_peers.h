#pragma once

#include <memory>
#include <string_view>

#include "lookup_value.h"

/*
 * General XML parsers doing the job of the configuration lookup: parse one
 * element from `text` and give the value of its attribute `name`. Each keeps
 * its parser state between calls where the library allows reuse, as a host
 * that reads many configurations would. `lookup` returns false when the
 * text does not parse or the attribute is missing; `out` is then unchanged.
 */

class Expat_lookup {
public:
    Expat_lookup();
    ~Expat_lookup();
    bool lookup(std::string_view text, char const *name, Lookup_value &out);

private:
    struct State;
    std::unique_ptr<State> _state;
};

/* libxml2 building its tree with a reused parser context. */
class Libxml2_tree_lookup {
public:
    Libxml2_tree_lookup();
    ~Libxml2_tree_lookup();
    bool lookup(std::string_view text, char const *name, Lookup_value &out);

private:
    struct State;
    std::unique_ptr<State> _state;
};

/* libxml2's streaming reader, re-targeted at each text. */
class Libxml2_reader_lookup {
public:
    Libxml2_reader_lookup();
    ~Libxml2_reader_lookup();
    bool lookup(std::string_view text, char const *name, Lookup_value &out);

private:
    struct State;
    std::unique_ptr<State> _state;
};

/*
 * pugixml parsing in place over a reused scratch copy, with its default
 * options or with `parse_minimal` (no entity, end-of-line or other work
 * beyond what our lookup does): the like-for-like peer.
 */
class Pugixml_lookup {
public:
    explicit Pugixml_lookup(bool minimal = false);
    ~Pugixml_lookup();
    bool lookup(std::string_view text, char const *name, Lookup_value &out);

private:
    struct State;
    std::unique_ptr<State> _state;
};

class Pugixml_minimal_lookup : public Pugixml_lookup {
public:
    Pugixml_minimal_lookup() : Pugixml_lookup(true) {}
};

/* tinyxml2 with one reused document and entity processing off. */
class Tinyxml2_lookup {
public:
    Tinyxml2_lookup();
    ~Tinyxml2_lookup();
    bool lookup(std::string_view text, char const *name, Lookup_value &out);

private:
    struct State;
    std::unique_ptr<State> _state;
};
