#include "cli/configuration.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expat.h>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>

namespace {

std::string view_text(Orbeln::Const_byte_range_ptr const &r) {
    return std::string(r.start, r.num_bytes);
}

bool is_plugin_name(std::string const &name) {
    if (name.empty())
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-'))
            return false;
    return true;
}

/* What an Invalid_syntax found, without the byte offset its message begins with. */
std::string fault_of(Orbeln::Xml_node::Invalid_syntax const &e) {
    std::string_view const message = e.message();
    std::size_t const colon = message.find(": ");
    return std::string(colon == std::string_view::npos ? message : message.substr(colon + 2));
}

} // namespace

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
        throw Config_error("configuration: " + _where(e.offset()) + ": " + fault_of(e));
    }
    if (_plugins.empty())
        throw Config_error("the configuration names no plug-in: add a child to <vfs>");
}

std::string Configuration::_where(std::size_t offset) const {
    std::string_view const before = std::string_view(*_text).substr(0, offset);
    std::size_t const line_start = before.rfind('\n') + 1; /* 0 on the first line */
    return "line " + std::to_string(std::count(before.begin(), before.end(), '\n') + 1) +
           ", column " + std::to_string(offset - line_start + 1);
}

std::string read_config_file(std::string const &path) {
    auto const failure = [&](std::string const &why) {
        return Config_error("--config " + path + ": " + why);
    };
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw failure(std::strerror(errno));
    std::string text;
    /* Read as it comes, so that a pipe works, up to one byte past the limit. */
    for (;;) {
        std::size_t const old_size = text.size();
        std::size_t const chunk = std::min<std::size_t>(64 * 1024, MAX_CONFIG_BYTES + 1 - old_size);
        text.resize(old_size + chunk);
        ssize_t const n = ::read(fd, text.data() + old_size, chunk);
        int const error = errno;
        text.resize(old_size + (n > 0 ? static_cast<std::size_t>(n) : 0));
        if (n < 0 && error == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            throw failure(std::strerror(error));
        }
        if (n == 0)
            break;
        if (text.size() > MAX_CONFIG_BYTES) {
            ::close(fd);
            throw failure("larger than " + std::to_string(MAX_CONFIG_BYTES >> 20) +
                          " MiB, the most a configuration may have");
        }
    }
    ::close(fd);
    return text;
}
