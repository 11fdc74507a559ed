#pragma once

#include <cstddef>
#include <string_view>

#include <vfs/dirent.h>

namespace Vfs {

/* The longest name a directory record shows whole: its field less the NUL. */
inline constexpr std::size_t MAX_NAME_LENGTH = sizeof(Dirent::name) - 1;

/*
 * The names of a path of the form "/name/name...", one at a time, as views
 * into the path, which must outlive them. "" and "/" are the root and have no
 * names. A path of another form (no leading slash, or an empty name from a
 * doubled or a trailing slash) is malformed: the walk stops at the fault and
 * `malformed()` says so, so a file system that walks every path this way
 * finds nothing at such a path, whatever its parts name. Allocates nothing.
 */
class Path_names {
public:
    explicit Path_names(std::string_view path) : _rest(path), _malformed(_start(path)) {}

    /* The next name into `name`; false at the end or at a malformed part. */
    bool next(std::string_view &name);

    /* Whether the path is not of the form "/name/name...", "" or "/". */
    bool malformed() const { return _malformed; }

private:
    /* Drops the leading slash; whether the path lacks it. */
    bool _start(std::string_view path);

    std::string_view _rest;
    bool _malformed;
};

/*
 * A well-formed path other than the root, cut at its last slash: the path of
 * the directory that holds the node ("/" for a node of the root) and the
 * node's own name, both views into the path.
 */
struct Path_split {
    std::string_view parent;
    std::string_view leaf;
};

/* The split of `path`; false for the root and for a malformed path. */
bool split_path(std::string_view path, Path_split &out);

} // namespace Vfs
