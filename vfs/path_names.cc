#include <vfs/path_names.h>

namespace Vfs {

bool Path_names::_start(std::string_view path) {
    if (path.empty() || path == "/") {
        _rest = {};
        return false;
    }
    if (path.front() != '/')
        return true;
    _rest.remove_prefix(1);
    return false;
}

bool Path_names::next(std::string_view &name) {
    if (_malformed || _rest.empty())
        return false;
    std::size_t const end = _rest.find('/');
    std::string_view const found = _rest.substr(0, end);
    /* An empty name: "//" inside the path or a slash at its end. */
    if (found.empty() || (end != std::string_view::npos && end + 1 == _rest.size())) {
        _malformed = true;
        return false;
    }
    name = found;
    _rest.remove_prefix(end == std::string_view::npos ? _rest.size() : end + 1);
    return true;
}

bool split_path(std::string_view path, Path_split &out) {
    Path_names names(path);
    std::string_view name;
    std::string_view last;
    while (names.next(name))
        last = name;
    if (names.malformed() || last.empty())
        return false;
    std::size_t const parent_end = static_cast<std::size_t>(last.data() - path.data()) - 1;
    out.parent = parent_end == 0 ? path.substr(0, 1) : path.substr(0, parent_end);
    out.leaf = last;
    return true;
}

} // namespace Vfs
