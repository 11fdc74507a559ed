#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <fuse_lowlevel.h>
#include <vfs/types.h>

/*
 * One open file of the mount, as the kernel holds it by its file handle:
 * a plug-in file, a plug-in directory or the control file. Each kind serves
 * the requests on an open file its own way; the bridge finds the connection
 * by the handle and hands the request on. Destroying a connection is its
 * release: it gives back what the open took (a plug-in handle is closed).
 *
 * Each operation returns what is left to answer: an errno (0: success
 * without data), or ANSWERED when it replied to `req` itself.
 */
class Connection {
public:
    static constexpr int ANSWERED = -1;

    virtual ~Connection() = default;

    Connection() = default;
    Connection(Connection const &) = delete;
    Connection &operator=(Connection const &) = delete;

    /* Reads up to `size` bytes at `offset`. */
    virtual int read(fuse_req_t req, std::size_t size, std::uint64_t offset) = 0;

    /* Writes `bytes` at `offset`. */
    virtual int write(fuse_req_t req, std::string_view bytes, std::uint64_t offset) = 0;

    /* The entries from position `offset` on, as many as `size` bytes hold: ENOTDIR but for a
     * directory. */
    virtual int readdir(fuse_req_t, std::size_t, std::uint64_t) { return ENOTDIR; }

    /* A close of one descriptor of the open file: nothing to do by default. */
    virtual int flush(fuse_req_t) { return 0; }

    /* Writes back what the file keeps: nothing by default. */
    virtual int fsync(fuse_req_t) { return 0; }

    /* Sets the file's length: EINVAL but for a plug-in file. */
    virtual int truncate(std::uint64_t) { return EINVAL; }

    /* Sets the file's modification time: EPERM but for a plug-in file. */
    virtual int touch(Vfs::Timestamp) { return EPERM; }

    /* What a poll reports: POLLIN while readable, POLLOUT while writable. */
    virtual bool readable() const = 0;
    virtual bool writable() const = 0;
};
