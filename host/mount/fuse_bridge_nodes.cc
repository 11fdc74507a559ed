/* The FUSE bridge's requests that make nodes: create, mkdir and symlink. */
#include <cerrno>
#include <cstring>

#include "mount/errno_map.h"
#include "mount/fuse_bridge.h"

std::optional<Fuse_bridge::Node> Fuse_bridge::_new_child(fuse_req_t req, fuse_ino_t parent,
                                                         char const *name) {
    Node const *const p = _nodes.node(parent);
    std::optional<Node> child = p ? _child(*p, name) : std::nullopt;
    if (!p)
        fuse_reply_err(req, ENOENT);
    else if (!child || child->kind != Node_table::Kind::PLUGIN || child->path == "/")
        fuse_reply_err(req, EPERM);
    else
        return child;
    return std::nullopt;
}

void Fuse_bridge::_create(fuse_req_t req, fuse_ino_t parent, char const *name, fuse_file_info *fi) {
    if (std::optional<Node> const node = _new_child(req, parent, name))
        _admit({Waiting_open::Kind::CREATE, req, *node, *fi});
}

void Fuse_bridge::_mkdir(fuse_req_t req, fuse_ino_t parent, char const *name) {
    std::optional<Node> const node = _new_child(req, parent, name);
    if (!node)
        return;
    Vfs::File_system &fs = _fs(node->mount);
    Vfs::Vfs_handle *handle = nullptr;
    if (int const e = create_errno_of(fs.opendir(node->path.c_str(), true, &handle, _env.heap())))
        return (void)fuse_reply_err(req, e);
    fs.close(handle);
    fuse_entry_param entry;
    if (int const e = _entry(*node, entry))
        return (void)fuse_reply_err(req, e);
    fuse_reply_entry(req, &entry);
}

void Fuse_bridge::_symlink(fuse_req_t req, char const *target, fuse_ino_t parent,
                           char const *name) {
    std::optional<Node> const node = _new_child(req, parent, name);
    if (!node)
        return;
    Vfs::File_system &fs = _fs(node->mount);
    Vfs::Vfs_handle *handle = nullptr;
    Vfs::Openlink_result const r = fs.openlink(node->path.c_str(), true, &handle, _env.heap());
    if (!handle)
        return (void)fuse_reply_err(req, errno_of(r));
    /*
     * A link handle is written with its target. The interface defines no
     * success of openlink nor of write, so what comes back is an error.
     */
    std::uint64_t count = 0;
    int const e = errno_of(fs.write(handle, {target, std::strlen(target)}, count));
    fs.close(handle);
    fuse_reply_err(req, e ? e : EIO);
}
