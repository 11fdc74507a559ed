#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <tuple>

/*
 * The node ids a mount gives the kernel. Id 1 is the mount's root; every
 * other node gets the next free id the first time it is named, and keeps it
 * for the life of the table, so an id the kernel holds always stays valid.
 * The VFS's own inode numbers cannot serve: every single-file file system
 * gives its root 0 and its file 1.
 */
class Node_table {
public:
    enum class Kind { MOUNTS_ROOT, PLUGIN, CONTROL };

    /* A plug-in node is a path in the file system `mount` ("/" is its root). */
    struct Node {
        Kind kind;
        std::size_t mount;
        std::string path;

        bool operator==(Node const &) const = default;
    };

    explicit Node_table(Node root);

    /* The id of `node`, added when it had none. */
    std::uint64_t id_of(Node const &node);

    /* The node of `id`, valid as long as the table; null for an id this table never gave. */
    Node const *node(std::uint64_t id) const;

private:
    using Key = std::tuple<Kind, std::size_t, std::string>;

    static Key _key(Node const &n) { return {n.kind, n.mount, n.path}; }

    std::deque<Node> _nodes;
    std::map<Key, std::uint64_t> _ids;
};

/* The path of `name` in the directory at `parent` ("/" joins without a second slash). */
std::string child_path(std::string const &parent, char const *name);
