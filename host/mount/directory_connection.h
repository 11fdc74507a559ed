#pragma once

#include <cstdint>
#include <string>
#include <sys/stat.h>

#include <vfs/file_system.h>

#include "mount/connection.h"
#include "mount/node_table.h"

/* One position of a directory listing as the mount shows it. */
struct Listed_entry {
    /* The end of the listing; a node Linux cannot name, left out; an entry. */
    enum class Kind { END, SKIP, ENTRY };
    Kind kind;
    std::string name;
    struct stat attr {};
};

/* What gives a directory's listing: the mount's own entries first, then the plug-in's records. */
class Listing_source {
public:
    /* The entry at position `index` of `dir`, whose plug-in directory is open as `handle`. */
    virtual Listed_entry entry(Node_table::Node const &dir, Vfs::Vfs_handle *handle,
                               std::uint64_t index) = 0;

protected:
    ~Listing_source() = default;
};

/*
 * An open directory: a plug-in's, whose handle it owns and closes when
 * released, or one of the mount's own, which has none. Its listing comes from
 * `source`; it reads and writes no bytes. `fs` (null without a handle) and
 * `source` must outlive it.
 */
class Directory_connection final : public Connection {
public:
    Directory_connection(Node_table::Node node, Vfs::File_system *fs, Vfs::Vfs_handle *handle,
                         Listing_source &source)
        : _node(std::move(node)), _fs(fs), _handle(handle), _source(source) {}
    ~Directory_connection() override {
        if (_handle)
            _fs->close(_handle);
    }

    /* Connection */
    int read(fuse_req_t, std::size_t, std::uint64_t) override { return EISDIR; }
    int write(fuse_req_t, std::string_view, std::uint64_t) override { return EISDIR; }
    int readdir(fuse_req_t req, std::size_t size, std::uint64_t offset) override;
    bool readable() const override { return _handle && _fs->read_ready(*_handle); }
    bool writable() const override { return !_handle || _fs->write_ready(*_handle); }

private:
    Node_table::Node const _node;
    Vfs::File_system *const _fs;
    Vfs::Vfs_handle *const _handle;
    Listing_source &_source;
};
