#include "base/configuration.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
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

/* UTF-8's byte-order mark: the text begins behind it. */
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

/* The most the well-formedness check's parser may hold, and the pieces it is given the text in. */
constexpr std::size_t MAX_CHECK_MEMORY = std::size_t(8) << 20;
constexpr std::size_t CHECK_PIECE = 64 * 1024;

/*
 * The memory the check's parser holds, counted against MAX_CHECK_MEMORY. The
 * parser's allocation functions take no context, so they find the count of
 * the check running on their thread here. Each block carries its size in
 * front of it.
 */
struct Check_memory;
thread_local Check_memory *check_memory = nullptr;

struct Check_memory {
    std::size_t held = 0;
    bool exceeded = false; /* an allocation was refused for the limit */

    Check_memory() { check_memory = this; }
    ~Check_memory() { check_memory = nullptr; }
    Check_memory(Check_memory const &) = delete;
    Check_memory &operator=(Check_memory const &) = delete;

    /* Whether `more` bytes fit in the limit; notes it when they do not. */
    bool fits(std::size_t more) {
        exceeded = exceeded || more > MAX_CHECK_MEMORY - held;
        return more <= MAX_CHECK_MEMORY - held;
    }
};

constexpr std::size_t BLOCK_HEADER = alignof(std::max_align_t);

std::size_t block_size(void *user) {
    std::size_t size;
    std::memcpy(&size, static_cast<unsigned char *>(user) - BLOCK_HEADER, sizeof size);
    return size;
}

void *counted_malloc(std::size_t size) {
    if (!check_memory->fits(size))
        return nullptr;
    auto *const block = static_cast<unsigned char *>(std::malloc(BLOCK_HEADER + size));
    if (!block)
        return nullptr;
    std::memcpy(block, &size, sizeof size);
    check_memory->held += size;
    return block + BLOCK_HEADER;
}

void counted_free(void *user) {
    if (!user)
        return;
    check_memory->held -= block_size(user);
    std::free(static_cast<unsigned char *>(user) - BLOCK_HEADER);
}

void *counted_realloc(void *user, std::size_t size) {
    if (!user)
        return counted_malloc(size);
    std::size_t const old_size = block_size(user);
    if (size > old_size && !check_memory->fits(size - old_size))
        return nullptr;
    auto *const block = static_cast<unsigned char *>(
        std::realloc(static_cast<unsigned char *>(user) - BLOCK_HEADER, BLOCK_HEADER + size));
    if (!block)
        return nullptr;
    std::memcpy(block, &size, sizeof size);
    check_memory->held = check_memory->held - old_size + size;
    return block + BLOCK_HEADER;
}

/* The depth of the element the check is in; past the nodes' limit the check stops. */
struct Nesting {
    XML_Parser parser;
    unsigned depth; /* 1 inside the first element */
    bool too_deep;
};

void enter_element(void *user, XML_Char const *, XML_Char const **) {
    auto &nesting = *static_cast<Nesting *>(user);
    if (++nesting.depth > Orbeln::Xml_node::MAX_DEPTH + 1) {
        nesting.too_deep = true;
        XML_StopParser(nesting.parser, XML_FALSE);
    }
}

void leave_element(void *user, XML_Char const *) {
    static_cast<Nesting *>(user)->depth--;
}

} // namespace

std::string xml_well_formedness_warning(std::string const &text) {
    Check_memory memory;
    XML_Memory_Handling_Suite const suite{counted_malloc, counted_realloc, counted_free};
    XML_Parser const parser = XML_ParserCreate_MM(nullptr, &suite, nullptr);
    if (!parser)
        return "cannot check the configuration: out of memory";
    Nesting nesting{parser, 0, false};
    XML_SetUserData(parser, &nesting);
    XML_SetElementHandler(parser, enter_element, leave_element);

    /* In pieces, so that the parser holds a piece and the markup not yet complete, not the text. */
    XML_Status status = XML_STATUS_OK;
    for (std::size_t done = 0; status == XML_STATUS_OK;) {
        std::size_t const piece = std::min(CHECK_PIECE, text.size() - done);
        bool const last = done + piece == text.size();
        status = XML_Parse(parser, text.data() + done, static_cast<int>(piece), last);
        done += piece;
        if (last)
            break;
    }
    std::string warning;
    if (status != XML_STATUS_OK) {
        std::ostringstream s;
        XML_Error const error = XML_GetErrorCode(parser);
        bool const stopped = nesting.too_deep || (error == XML_ERROR_NO_MEMORY && memory.exceeded);
        s << (stopped ? "configuration is not checked past line "
                      : "configuration is not well-formed XML at line ")
          << XML_GetCurrentLineNumber(parser) << ", column "
          << XML_GetCurrentColumnNumber(parser) + 1 << ": ";
        if (nesting.too_deep)
            s << "nodes nested more than " << Orbeln::Xml_node::MAX_DEPTH << " levels deep";
        else if (stopped)
            s << "checking it needs more than " << (MAX_CHECK_MEMORY >> 20) << " MiB";
        else
            s << XML_ErrorString(error);
        warning = s.str();
    }
    XML_ParserFree(parser);
    return warning;
}

Configuration::Configuration(std::string text)
    : _text(std::make_unique<std::string const>(std::move(text))) {
    try {
        std::string_view const xml = _xml();
        Orbeln::Xml_node const root(xml.data(), xml.size());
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

std::string_view Configuration::_xml() const {
    std::string_view const text(*_text);
    return text.starts_with(BYTE_ORDER_MARK) ? text.substr(BYTE_ORDER_MARK.size()) : text;
}

std::string Configuration::_where(std::size_t offset) const {
    std::string_view const before = _xml().substr(0, offset);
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
