/*
 * Keeps a map from node to id in step with a list where id n sits at n - 1.
 */
#include "mount/node_table.h"

Node_table::Node_table(Node root) {
    id_of(root);
}

std::uint64_t Node_table::id_of(Node const &node) {
    auto const [it, added] = _ids.try_emplace(_key(node), _nodes.size() + 1);
    if (added)
        _nodes.push_back(node);
    return it->second;
}

Node_table::Node const *Node_table::node(std::uint64_t id) const {
    // Id 0 is refused first, as `id - 1` would wrap around.
    if (id == 0 || id > _nodes.size())
        return nullptr;
    return &_nodes[id - 1];
}

std::string child_path(std::string const &parent, char const *name) {
    return parent == "/" ? "/" + std::string(name) : parent + "/" + name;
}
