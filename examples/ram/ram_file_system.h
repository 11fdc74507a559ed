#pragma once

#include <cstdint>
#include <string_view>

#include <orbeln/allocator.h>
#include <vfs/list_dir_handle.h>
#include <vfs/node_file_system.h>

/*
 * A writable file system of files and folders kept in RAM: every node and
 * every byte of data comes from the allocator the file system is given, and
 * at most `quota` bytes of it (nodes and data together) are in use at once.
 * A write or truncation that would go beyond the quota, or that the
 * allocator refuses, answers NO_SPACE and leaves the file as it was (a write
 * that fits in part is a short write). Data is kept in blocks of BLOCK bytes;
 * a block never written reads as zeros.
 *
 * A removed file stays readable and writable through the handles open on it
 * and is freed with the last of them, as POSIX has it. A folder is removed
 * only when empty.
 *
 * Ownership: the host owns the file system and closes every handle before it
 * destroys it; the destructor frees every node. Handles come from the
 * allocator passed to `open` or `opendir`.
 */
class Ram_file_system : public Vfs::Node_file_system {
public:
    static constexpr std::uint64_t BLOCK = 4096;

    Ram_file_system(Orbeln::Allocator &alloc, std::uint64_t quota);
    ~Ram_file_system() override;

    /* Bytes of the quota in use now. */
    std::uint64_t used() const { return _used; }

    /* Directory_service */
    Orbeln::Capability<Orbeln::Dataspace> dataspace(char const *) override { return {}; }
    void release(char const *, Orbeln::Capability<Orbeln::Dataspace>) override {}
    Vfs::Open_result open(char const *path, std::uint32_t mode, Vfs::Vfs_handle **out_handle,
                          Orbeln::Allocator &alloc) override;
    Vfs::Opendir_result opendir(char const *path, bool create, Vfs::Vfs_handle **out_handle,
                                Orbeln::Allocator &alloc) override;
    Vfs::Stat_result stat(char const *path, Stat &out) override;
    Vfs::Unlink_result unlink(char const *path) override;
    Vfs::Rename_result rename(char const *from, char const *to) override;
    std::uint64_t num_dirent(char const *path) override;
    bool directory(char const *path) override;
    char const *leaf_path(char const *path) override;

    /* File_system */
    char const *type() override { return "ram"; }

private:
    struct Node;
    class File_handle;
    class Dir_handle;

    /* The node `path` names; null for none or a malformed path. */
    Node *_lookup(std::string_view path) const;

    /* Where a new node at `path` goes: its folder and its name. */
    enum class Place { OK, NO_FOLDER, NAME_TOO_LONG };
    Place _place(char const *path, Node *&parent, std::string_view &name) const;

    /* A new node in `parent`; null when the quota has no room. Throws the allocator's faults. */
    Node *_new_node(Node &parent, std::string_view name, bool dir);
    void _attach(Node &parent, Node &node);
    void _detach(Node &node);
    /* Takes `node` out of its folder; frees it at once or with the last handle on it. */
    void _remove(Node &node);
    /* A handle on `node` closes: a removed node goes with the last one. */
    void _release(Node &node);
    void _free(Node &node);

    std::uint64_t _read(Node const &node, Orbeln::Byte_range_ptr const &dst,
                        std::uint64_t at) const;
    Vfs::Write_result _write(Node &node, Orbeln::Const_byte_range_ptr const &src, std::uint64_t at,
                             std::uint64_t &out_count);
    Vfs::Ftruncate_result _truncate(Node &node, std::uint64_t length);
    /* Room in `node`'s block table for `blocks` blocks; false when the quota has none. */
    bool _table(Node &node, std::uint64_t blocks);
    /* Takes `bytes` of the quota and a block of that size from the allocator; null when neither
     * has room. */
    void *_take(std::uint64_t bytes);
    void _give(void *block, std::uint64_t bytes);

    Orbeln::Allocator &_alloc;
    std::uint64_t const _quota;
    std::uint64_t _used = 0;
    std::uint64_t _next_inode = 1;
    Node *_root;
};
