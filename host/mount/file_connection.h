#pragma once

#include <cstddef>
#include <string>

#include <vfs/file_system.h>

#include "mount/connection.h"

/*
 * An open plug-in file: each request goes to the plug-in's handle, at the
 * position the request gives. It owns the handle and closes it when the
 * file is released. `fs` must outlive it.
 */
class File_connection final : public Connection {
public:
    /* `name` names the file in log lines: "fs0 /scratch". */
    File_connection(Vfs::File_system &fs, Vfs::Vfs_handle &handle, std::string name)
        : _fs(fs), _handle(handle), _name(std::move(name)) {}
    ~File_connection() override { _fs.close(&_handle); }

    /* Connection */
    int read(fuse_req_t req, std::size_t size, std::uint64_t offset) override;
    int write(fuse_req_t req, std::string_view bytes, std::uint64_t offset) override;
    int fsync(fuse_req_t req) override;
    int truncate(std::uint64_t length) override;
    /* EPERM where the plug-in answers false: the file keeps its time. */
    int touch(Vfs::Timestamp time) override;
    bool readable() const override { return _fs.read_ready(_handle); }
    bool writable() const override { return _fs.write_ready(_handle); }

private:
    Vfs::File_system &_fs;
    Vfs::Vfs_handle &_handle;
    std::string const _name;
};
