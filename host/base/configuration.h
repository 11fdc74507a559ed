#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <orbeln/xml_node.h>

/* A configuration that cannot be used: it names no plug-in, or holds no node. */
class Config_error : public std::runtime_error {
public:
    explicit Config_error(std::string const &what) : std::runtime_error(what) {}
};

/*
 * A `<vfs>` configuration: the text and the plug-in nodes of its children,
 * which point into that text. Each plug-in node is handed to its factory as
 * it stands, attributes unchecked: reading them is the plug-in's business.
 */
class Configuration {
public:
    /*
     * Makes the configuration from `text`. Throws Config_error when the text
     * holds no node, its node is not `<vfs>`, it has no child or a child's
     * type is no plug-in name; a syntax fault is named by line and column.
     * A UTF-8 byte-order mark at the start is skipped, as XML allows.
     * A text that is not well-formed XML is used as the framework would use
     * it (see xml_well_formedness_warning).
     */
    explicit Configuration(std::string text);

    Configuration(Configuration const &) = delete;
    Configuration &operator=(Configuration const &) = delete;

    struct Plugin {
        std::string type;
        Orbeln::Xml_node node;
    };

    std::vector<Plugin> const &plugins() const { return _plugins; }

private:
    /* The text behind a UTF-8 byte-order mark it may begin with. */
    std::string_view _xml() const;

    /* "line L, column C" of the byte at `offset` of _xml(), counting from 1. */
    std::string _where(std::size_t offset) const;

    /* Heap storage, so the nodes' view of it stays put. */
    std::unique_ptr<std::string const> _text;
    std::vector<Plugin> _plugins;
};

/* The most bytes a configuration file may have. */
inline constexpr std::size_t MAX_CONFIG_BYTES = std::size_t(64) << 20;

/*
 * The contents of the file at `path`, read as they come (a pipe or a FIFO
 * too). Throws Config_error naming the cause when it cannot be read or is
 * larger than MAX_CONFIG_BYTES.
 */
std::string read_config_file(std::string const &path);

/*
 * The warning for a text that is not well-formed XML, or "" when it is. The
 * check reads the text in pieces and holds at most a few MiB whatever its size;
 * it stops, and the warning says where and why, at nodes nested deeper than
 * configuration nodes may be or where it would need more memory than that.
 */
std::string xml_well_formedness_warning(std::string const &text);
