/*
 * Answers lookups, attributes and listings for the nodes the mount adds itself, using only values
 * fixed at construction and never asking a plug-in. A path inside a plug-in is therefore only
 * composed here, and its attributes are left to the caller. `entries` and `entry` must agree on
 * the order: ".", "..", the control file, then the file systems.
 */
#include "mount/mount_nodes.h"

std::optional<Mount_nodes::Node> Mount_nodes::child(Node const &parent,
                                                    std::string_view name) const {
    if (_is_root(parent) && _control && name == CONTROL_NAME)
        return Node{Kind::CONTROL, 0, ""};
    if (parent.kind == Kind::PLUGIN)
        return Node{Kind::PLUGIN, parent.mount, child_path(parent.path, std::string(name).c_str())};
    if (parent.kind != Kind::MOUNTS_ROOT || name.size() < 3 || name.substr(0, 2) != "fs")
        return std::nullopt;
    // Comparing with the printed number accepts one spelling per file system: "fs1" matches,
    // "fs01" does not.
    for (std::size_t fs = 0; fs < _file_systems; ++fs)
        if (name.substr(2) == std::to_string(fs))
            return fs_root(fs);
    return std::nullopt;
}

bool Mount_nodes::attributes(Node const &node, struct stat &out) const {
    out = {};
    switch (node.kind) {
    case Kind::MOUNTS_ROOT:
        out.st_mode = S_IFDIR | 0555;
        out.st_nlink = 2 + _file_systems;
        break;
    case Kind::CONTROL:
        out.st_mode = S_IFREG | 0600;
        out.st_nlink = 1;
        break;
    case Kind::PLUGIN:
        return false;
    }
    out.st_mtim.tv_sec = _started;
    out.st_atim = out.st_ctim = out.st_mtim;
    owned(out);
    return true;
}

std::size_t Mount_nodes::entries(Node const &dir) const {
    /* ".", "..", then the control file in the root, and the roots of several file systems. */
    std::size_t n = 2;
    if (_is_root(dir) && _control)
        ++n;
    if (dir.kind == Kind::MOUNTS_ROOT)
        n += _file_systems;
    return n;
}

Mount_nodes::Entry Mount_nodes::entry(Node const &dir, std::size_t index) const {
    if (index == 0)
        return {".", dir, S_IFDIR};
    // Any directory but a file system's root among several gets itself as "..", including the
    // mount's root.
    if (index == 1) {
        /* The root of one of several file systems lies in the mount's root. */
        bool const in_root = several() && dir == fs_root(dir.mount);
        return {"..", in_root ? root() : dir, S_IFDIR};
    }
    index -= 2;
    if (_is_root(dir) && _control) {
        if (index == 0)
            return {CONTROL_NAME, {Kind::CONTROL, 0, ""}, S_IFREG};
        // With a control file, index 3 has become 1 and now 0, which gives "fs0".
        --index;
    }
    return {"fs" + std::to_string(index), fs_root(index), S_IFDIR};
}
