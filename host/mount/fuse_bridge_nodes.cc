/* The FUSE bridge's requests that make nodes: create, mkdir and symlink. */
#include <cerrno>
#include <cstring>

#include "mount/errno_map.h"
#include "mount/fuse_bridge.h"

Fuse_bridge::Answer Fuse_bridge::_new_child(fuse_ino_t parent, char const *name, Node &out) const {
    if (!_nodes.node(parent))
        return ENOENT;
    std::optional<Node> const child = _child(parent, name);
    // Only a path below a file system's root can be made: a name with no node, the control file
    // and a file system's own root are refused.
    if (!child || child->kind != Node_table::Kind::PLUGIN || child->path == "/")
        return EPERM;
    out = *child;
    return 0;
}

Fuse_bridge::Answer Fuse_bridge::_create(fuse_req_t req, fuse_ino_t parent, char const *name,
                                         mode_t, fuse_file_info *fi) {
    Node node{};
    if (Answer const refused = _new_child(parent, name, node))
        return refused;
    // The open may still wait its turn after this handler returns, so what the later reply needs
    // travels in the Waiting_open.
    return _admit({Waiting_open::Kind::CREATE, req, node, *fi});
}

Fuse_bridge::Answer Fuse_bridge::_mkdir(fuse_req_t req, fuse_ino_t parent, char const *name,
                                        mode_t) {
    Node node{};
    if (Answer const refused = _new_child(parent, name, node))
        return refused;
    Vfs::File_system &fs = _fs(node.mount);
    Vfs::Vfs_handle *handle = nullptr;
    // The create flag is what makes the directory; the handle is a by-product, closed before the
    // entry is filled in.
    if (int const e = create_errno_of(fs.opendir(node.path.c_str(), true, &handle, _env.heap())))
        return e;
    fs.close(handle);
    fuse_entry_param entry;
    if (int const e = _entry(node, entry))
        return e;
    fuse_reply_entry(req, &entry);
    // The reply has gone out here, while an error returned above is left for the caller to send.
    return ANSWERED;
}

Fuse_bridge::Answer Fuse_bridge::_symlink(fuse_req_t req, char const *target, fuse_ino_t parent,
                                          char const *name) {
    Node node{};
    if (Answer const refused = _new_child(parent, name, node))
        return refused;
    Vfs::File_system &fs = _fs(node.mount);
    Vfs::Vfs_handle *handle = nullptr;
    Vfs::Openlink_result const r = fs.openlink(node.path.c_str(), true, &handle, _env.heap());
    if (int const e = create_errno_of(r))
        return e;
    /* A success without a handle leaves nothing to write the target through. */
    if (!handle)
        return EIO;
    /* A link handle is written with its target, whole. */
    std::uint64_t count = 0;
    std::size_t const length = std::strlen(target);
    int e = errno_of(fs.write(handle, {target, length}, count));
    fs.close(handle);
    if (!e && count != length)
        e = EIO;
    fuse_entry_param entry;
    if (!e)
        e = _entry(node, entry);
    if (e)
        return e;
    fuse_reply_entry(req, &entry);
    return ANSWERED;
}
