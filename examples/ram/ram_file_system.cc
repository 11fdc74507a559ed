#include "ram_file_system.h"

#include <cstring>
#include <new>

#include <orbeln/exception.h>
#include <vfs/path_names.h>

namespace {

constexpr Vfs::Node_rwx RW{true, true, false};

std::uint64_t min(std::uint64_t a, std::uint64_t b) {
    return a < b ? a : b;
}

} // namespace

/* A file or a folder. A folder lists its children, in the order they came. */
struct Ram_file_system::Node final : Vfs::Dir_list {
    char name[Vfs::MAX_NAME_LENGTH + 1]{};
    bool const dir;
    std::uint64_t const inode;
    Node *parent = nullptr;
    Node *first = nullptr; /* a folder's first child */
    Node *next = nullptr;  /* the next child of the same folder */
    std::int64_t mtime = 0;
    unsigned opens = 0;   /* handles open on the node */
    bool removed = false; /* out of the tree, kept for its handles */
    std::uint64_t size = 0;
    char **blocks = nullptr; /* a file's data; a null block reads as zeros */
    std::uint64_t slots = 0; /* entries of `blocks` */

    Node(std::string_view n, bool d, std::uint64_t i) : dir(d), inode(i) {
        std::memcpy(name, n.data(), n.size());
    }

    bool named(std::string_view n) const { return n == std::string_view(name); }

    /* Dir_list */
    bool entry(std::uint64_t index, Vfs::Dir_entry &out) const override {
        Node const *n = first;
        for (; n && index; --index)
            n = n->next;
        if (!n)
            return false;
        out = {n->name, n->dir ? Vfs::DIRECTORY : Vfs::DATA_FILE, RW};
        return true;
    }
};

/* An open file: reads where it was opened to read, writes where it was opened to write. */
class Ram_file_system::File_handle final : public Node_handle {
public:
    File_handle(Ram_file_system &fs, Orbeln::Allocator &alloc, Node &node, bool reads, bool writes)
        : Node_handle(fs, alloc), _fs(fs), _node(node), _reads(reads), _writes(writes) {
        ++_node.opens;
    }
    ~File_handle() override { _fs._release(_node); }

    Vfs::Read_result read(Orbeln::Byte_range_ptr const &dst, std::uint64_t &out_count) override {
        if (!_reads)
            return Vfs::READ_ERR_INVALID;
        out_count = _fs._read(_node, dst, seek());
        return Vfs::READ_OK;
    }
    Vfs::Write_result write(Orbeln::Const_byte_range_ptr const &src,
                            std::uint64_t &out_count) override {
        return _writes ? _fs._write(_node, src, seek(), out_count) : Vfs::WRITE_ERR_INVALID;
    }
    Vfs::Ftruncate_result ftruncate(std::uint64_t length) override {
        return _writes ? _fs._truncate(_node, length) : Vfs::FTRUNCATE_ERR_NO_PERM;
    }
    bool update_modification_timestamp(Vfs::Timestamp time) override {
        if (_writes)
            _node.mtime = time.value;
        return _writes;
    }
    bool read_ready() const override { return true; }
    bool write_ready() const override { return _writes; }

private:
    Ram_file_system &_fs;
    Node &_node;
    bool const _reads;
    bool const _writes;
};

/* An open folder: its listing, which stays readable (and empty) if the folder goes. */
class Ram_file_system::Dir_handle final : public Vfs::List_dir_handle {
public:
    Dir_handle(Ram_file_system &fs, Orbeln::Allocator &alloc, Node &node)
        : List_dir_handle(fs, alloc, node), _fs(fs), _node(node) {
        ++_node.opens;
    }
    ~Dir_handle() override { _fs._release(_node); }

private:
    Ram_file_system &_fs;
    Node &_node;
};

Ram_file_system::Ram_file_system(Orbeln::Allocator &alloc, std::uint64_t quota)
    : _alloc(alloc), _quota(quota), _root(new (alloc) Node("", true, 0)) {}

Ram_file_system::~Ram_file_system() {
    _free(*_root);
}

void *Ram_file_system::_take(std::uint64_t bytes) {
    if (bytes > _quota - _used)
        return nullptr;
    void *const block = _alloc.alloc(bytes);
    _used += bytes;
    return block;
}

void Ram_file_system::_give(void *block, std::uint64_t bytes) {
    _alloc.free(block);
    _used -= bytes;
}

Ram_file_system::Node *Ram_file_system::_lookup(std::string_view path) const {
    Vfs::Path_names names(path);
    Node *node = _root;
    std::string_view name;
    while (node && names.next(name)) {
        Node *child = node->dir ? node->first : nullptr;
        while (child && !child->named(name))
            child = child->next;
        node = child;
    }
    return names.malformed() ? nullptr : node;
}

Ram_file_system::Place Ram_file_system::_place(char const *path, Node *&parent,
                                               std::string_view &name) const {
    Vfs::Path_split split{};
    if (!Vfs::split_path(path, split))
        return Place::NO_FOLDER;
    parent = _lookup(split.parent);
    if (!parent || !parent->dir)
        return Place::NO_FOLDER;
    name = split.leaf;
    return name.size() > Vfs::MAX_NAME_LENGTH ? Place::NAME_TOO_LONG : Place::OK;
}

Ram_file_system::Node *Ram_file_system::_new_node(Node &parent, std::string_view name, bool dir) {
    void *const memory = _take(sizeof(Node));
    if (!memory)
        return nullptr;
    Node *const node = new (memory) Node(name, dir, _next_inode++);
    _attach(parent, *node);
    return node;
}

void Ram_file_system::_attach(Node &parent, Node &node) {
    Node **at = &parent.first;
    while (*at)
        at = &(*at)->next;
    *at = &node;
    node.parent = &parent;
    node.next = nullptr;
}

void Ram_file_system::_detach(Node &node) {
    Node **at = &node.parent->first;
    while (*at != &node)
        at = &(*at)->next;
    *at = node.next;
    node.parent = nullptr;
    node.next = nullptr;
}

void Ram_file_system::_remove(Node &node) {
    _detach(node);
    node.removed = true;
    if (!node.opens)
        _free(node);
}

void Ram_file_system::_release(Node &node) {
    if (--node.opens == 0 && node.removed)
        _free(node);
}

void Ram_file_system::_free(Node &node) {
    while (node.first) {
        Node &child = *node.first;
        node.first = child.next;
        _free(child);
    }
    for (std::uint64_t b = 0; b < node.slots; ++b)
        if (node.blocks[b])
            _give(node.blocks[b], BLOCK);
    if (node.blocks)
        _give(node.blocks, node.slots * sizeof(char *));
    bool const root = &node == _root;
    node.~Node();
    if (root)
        operator delete(&node, _alloc);
    else
        _give(&node, sizeof(Node));
}

std::uint64_t Ram_file_system::_read(Node const &node, Orbeln::Byte_range_ptr const &dst,
                                     std::uint64_t at) const {
    if (at >= node.size)
        return 0;
    std::uint64_t const count = min(node.size - at, dst.num_bytes);
    for (std::uint64_t done = 0; done < count;) {
        std::uint64_t const pos = at + done;
        std::uint64_t const b = pos / BLOCK;
        std::uint64_t const chunk = min(BLOCK - pos % BLOCK, count - done);
        char const *const block = b < node.slots ? node.blocks[b] : nullptr;
        if (block)
            std::memcpy(dst.start + done, block + pos % BLOCK, chunk);
        else
            std::memset(dst.start + done, 0, chunk);
        done += chunk;
    }
    return count;
}

bool Ram_file_system::_table(Node &node, std::uint64_t blocks) {
    if (blocks <= node.slots)
        return true;
    std::uint64_t slots = node.slots ? node.slots : 16;
    while (slots < blocks)
        slots *= 2;
    if (slots > _quota / sizeof(char *))
        return false;
    void *const memory = _take(slots * sizeof(char *));
    if (!memory)
        return false;
    char **const table = static_cast<char **>(memory);
    for (std::uint64_t b = 0; b < slots; ++b)
        table[b] = b < node.slots ? node.blocks[b] : nullptr;
    if (node.blocks)
        _give(node.blocks, node.slots * sizeof(char *));
    node.blocks = table;
    node.slots = slots;
    return true;
}

Vfs::Write_result Ram_file_system::_write(Node &node, Orbeln::Const_byte_range_ptr const &src,
                                          std::uint64_t at, std::uint64_t &out_count) {
    std::uint64_t const size = src.num_bytes;
    if (size > _quota || at > _quota - size)
        return Vfs::WRITE_ERR_NO_SPACE;
    std::uint64_t done = 0;
    try {
        if (size && !_table(node, (at + size + BLOCK - 1) / BLOCK))
            return Vfs::WRITE_ERR_NO_SPACE;
        while (done < size) {
            std::uint64_t const pos = at + done;
            std::uint64_t const b = pos / BLOCK;
            if (!node.blocks[b]) {
                void *const block = _take(BLOCK);
                if (!block)
                    break;
                std::memset(block, 0, BLOCK);
                node.blocks[b] = static_cast<char *>(block);
            }
            std::uint64_t const chunk = min(BLOCK - pos % BLOCK, size - done);
            std::memcpy(node.blocks[b] + pos % BLOCK, src.start + done, chunk);
            done += chunk;
        }
    } catch (Orbeln::Exception const &) {
        /* The allocator's quota is full: what was written stays, the rest is a short write. */
    }
    if (size && !done)
        return Vfs::WRITE_ERR_NO_SPACE;
    if (at + done > node.size)
        node.size = at + done;
    out_count = done;
    return Vfs::WRITE_OK;
}

Vfs::Ftruncate_result Ram_file_system::_truncate(Node &node, std::uint64_t length) {
    /* Longer is a hole, which takes no block; no file is longer than the quota could hold. */
    if (length > _quota)
        return Vfs::FTRUNCATE_ERR_NO_SPACE;
    if (length < node.size) {
        std::uint64_t const kept = (length + BLOCK - 1) / BLOCK;
        for (std::uint64_t b = kept; b < node.slots; ++b)
            if (node.blocks[b]) {
                _give(node.blocks[b], BLOCK);
                node.blocks[b] = nullptr;
            }
        /* What lies past the end reads as zeros once the file grows again. */
        if (length % BLOCK && length / BLOCK < node.slots && node.blocks[length / BLOCK])
            std::memset(node.blocks[length / BLOCK] + length % BLOCK, 0, BLOCK - length % BLOCK);
    }
    node.size = length;
    return Vfs::FTRUNCATE_OK;
}

Vfs::Open_result Ram_file_system::open(char const *path, std::uint32_t mode,
                                       Vfs::Vfs_handle **out_handle, Orbeln::Allocator &alloc) {
    Node *node = _lookup(path);
    bool made = false;
    if (mode & Vfs::OPEN_MODE_CREATE) {
        if (node)
            return Vfs::OPEN_ERR_EXISTS;
        Node *parent = nullptr;
        std::string_view name;
        switch (_place(path, parent, name)) {
        case Place::NO_FOLDER:
            return Vfs::OPEN_ERR_NO_ENTRY;
        case Place::NAME_TOO_LONG:
            return Vfs::OPEN_ERR_NAME_TOO_LONG;
        case Place::OK:
            break;
        }
        try {
            node = _new_node(*parent, name, false);
        } catch (Orbeln::Out_of_ram const &) {
            return Vfs::OPEN_ERR_OUT_OF_RAM;
        } catch (Orbeln::Out_of_caps const &) {
            return Vfs::OPEN_ERR_OUT_OF_CAPS;
        }
        if (!node)
            return Vfs::OPEN_ERR_NO_SPACE;
        made = true;
    }
    if (!node || node->dir)
        return Vfs::OPEN_ERR_NO_ENTRY;
    std::uint32_t const access = mode & Vfs::OPEN_MODE_ACCMODE;
    Vfs::Open_result result = Vfs::OPEN_OK;
    try {
        *out_handle = new (alloc) File_handle(*this, alloc, *node, access != Vfs::OPEN_MODE_WRONLY,
                                              access != Vfs::OPEN_MODE_RDONLY);
    } catch (Orbeln::Out_of_ram const &) {
        result = Vfs::OPEN_ERR_OUT_OF_RAM;
    } catch (Orbeln::Out_of_caps const &) {
        result = Vfs::OPEN_ERR_OUT_OF_CAPS;
    }
    if (result != Vfs::OPEN_OK && made)
        _remove(*node);
    return result;
}

Vfs::Opendir_result Ram_file_system::opendir(char const *path, bool create,
                                             Vfs::Vfs_handle **out_handle,
                                             Orbeln::Allocator &alloc) {
    Node *node = _lookup(path);
    bool made = false;
    if (create) {
        if (node)
            return Vfs::OPENDIR_ERR_EXISTS;
        Node *parent = nullptr;
        std::string_view name;
        switch (_place(path, parent, name)) {
        case Place::NO_FOLDER:
            return Vfs::OPENDIR_ERR_NO_ENTRY;
        case Place::NAME_TOO_LONG:
            return Vfs::OPENDIR_ERR_NAME_TOO_LONG;
        case Place::OK:
            break;
        }
        try {
            node = _new_node(*parent, name, true);
        } catch (Orbeln::Out_of_ram const &) {
            return Vfs::OPENDIR_ERR_OUT_OF_RAM;
        } catch (Orbeln::Out_of_caps const &) {
            return Vfs::OPENDIR_ERR_OUT_OF_CAPS;
        }
        if (!node)
            return Vfs::OPENDIR_ERR_NO_SPACE;
        made = true;
    }
    if (!node || !node->dir)
        return Vfs::OPENDIR_ERR_NO_ENTRY;
    Vfs::Opendir_result result = Vfs::OPENDIR_OK;
    try {
        *out_handle = new (alloc) Dir_handle(*this, alloc, *node);
    } catch (Orbeln::Out_of_ram const &) {
        result = Vfs::OPENDIR_ERR_OUT_OF_RAM;
    } catch (Orbeln::Out_of_caps const &) {
        result = Vfs::OPENDIR_ERR_OUT_OF_CAPS;
    }
    if (result != Vfs::OPENDIR_OK && made)
        _remove(*node);
    return result;
}

Vfs::Stat_result Ram_file_system::stat(char const *path, Stat &out) {
    out = Stat{};
    out.device = reinterpret_cast<std::uintptr_t>(static_cast<Vfs::File_system *>(this));
    Node const *const node = _lookup(path);
    if (!node)
        return Vfs::STAT_ERR_NO_ENTRY;
    out.size = node->size;
    out.node_type = node->dir ? Vfs::DIRECTORY : Vfs::DATA_FILE;
    out.rwx = RW;
    out.inode = node->inode;
    out.modification_time = {node->mtime};
    return Vfs::STAT_OK;
}

Vfs::Unlink_result Ram_file_system::unlink(char const *path) {
    Node *const node = _lookup(path);
    if (!node)
        return Vfs::UNLINK_ERR_NO_ENTRY;
    if (node == _root)
        return Vfs::UNLINK_ERR_NO_PERM;
    if (node->first)
        return Vfs::UNLINK_ERR_NOT_EMPTY;
    _remove(*node);
    return Vfs::UNLINK_OK;
}

Vfs::Rename_result Ram_file_system::rename(char const *from, char const *to) {
    Node *const node = _lookup(from);
    if (!node)
        return Vfs::RENAME_ERR_NO_ENTRY;
    Node *parent = nullptr;
    std::string_view name;
    Place const place = _place(to, parent, name);
    if (place == Place::NO_FOLDER)
        return Vfs::RENAME_ERR_NO_ENTRY;
    Node *const target = _lookup(to);
    if (target == node)
        return Vfs::RENAME_OK;
    if (node == _root || place == Place::NAME_TOO_LONG)
        return Vfs::RENAME_ERR_NO_PERM;
    /* A folder goes nowhere inside itself. */
    for (Node const *p = parent; p; p = p->parent)
        if (p == node)
            return Vfs::RENAME_ERR_NO_PERM;
    /* What it replaces is of its kind, and a folder it replaces is empty. */
    if (target && (target->dir != node->dir || target->first))
        return Vfs::RENAME_ERR_NO_PERM;
    if (target)
        _remove(*target);
    _detach(*node);
    std::memset(node->name, 0, sizeof(node->name));
    std::memcpy(node->name, name.data(), name.size());
    _attach(*parent, *node);
    return Vfs::RENAME_OK;
}

std::uint64_t Ram_file_system::num_dirent(char const *path) {
    Node const *const node = _lookup(path);
    std::uint64_t count = 0;
    for (Node const *n = node && node->dir ? node->first : nullptr; n; n = n->next)
        ++count;
    return count;
}

bool Ram_file_system::directory(char const *path) {
    Node const *const node = _lookup(path);
    return node && node->dir;
}

char const *Ram_file_system::leaf_path(char const *path) {
    Node const *const node = _lookup(path);
    return node && node != _root ? path : nullptr;
}
