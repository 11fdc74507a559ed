#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "mount/node_table.h"

/*
 * The nodes a mount adds of its own to the file systems it serves: with one
 * file system its root is the mount's root; with several, the mount's root
 * is a directory of its own whose entry `fsN` is the root of file system N.
 * The mount's root also holds the control file `.control`, unless the one
 * file system has a node of that name itself (then there is no control
 * file). These nodes belong to the mounting user and carry the time the
 * mount started.
 */
class Mount_nodes {
public:
    using Node = Node_table::Node;
    using Kind = Node_table::Kind;

    static constexpr char const *CONTROL_NAME = ".control";

    Mount_nodes(std::size_t file_systems, bool control, std::time_t started)
        : _file_systems(file_systems), _control(control), _started(started) {}

    /* The mount's root. */
    Node root() const { return several() ? Node{Kind::MOUNTS_ROOT, 0, ""} : fs_root(0); }
    static Node fs_root(std::size_t fs) { return {Kind::PLUGIN, fs, "/"}; }

    bool several() const { return _file_systems > 1; }

    /* The node `name` names in `parent`, none where nothing can be; a plug-in node may not exist.
     */
    std::optional<Node> child(Node const &parent, std::string_view name) const;

    /* The attributes of one of the mount's own nodes; false for a plug-in node. */
    bool attributes(Node const &node, struct stat &out) const;

    /* Makes `out` the mounting user's, as every node of the mount is. */
    void owned(struct stat &out) const {
        out.st_uid = _uid;
        out.st_gid = _gid;
    }

    /* An entry of a directory listing. */
    struct Entry {
        std::string name;
        Node node;
        mode_t type;
    };

    /* How many entries of the listing of `dir` the mount gives before the plug-in's own. */
    std::size_t entries(Node const &dir) const;

    /* The entry `index` (below `entries(dir)`) of the listing of `dir`. */
    Entry entry(Node const &dir, std::size_t index) const;

private:
    /* Whether `node` is the mount's root, where the control file is. */
    bool _is_root(Node const &node) const { return node == root(); }

    std::size_t const _file_systems;
    bool const _control;
    std::time_t const _started;
    /* Read once: each stat would cost two system calls more. */
    uid_t const _uid = getuid();
    gid_t const _gid = getgid();
};
