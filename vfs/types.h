#pragma once

#include <cstdint>

/*
 * Values that cross the interface between the VFS host and a file system:
 * the kind and access flags of a node, a time value and one result
 * enumeration per operation. Every enumeration is 32 bits wide and its values
 * are fixed; where the three open operations share a value it means the same
 * (0 no entry, 6 refusal, 7 success).
 */
namespace Vfs {

/* Kind of a node. Values 1 and 3 are kinds that other file systems produce. */
enum Node_type : std::uint32_t { DIRECTORY = 0, DATA_FILE = 2 };

/* Access flags of a node, one byte each. */
struct Node_rwx {
    bool readable;
    bool writeable;
    bool executable;
};

/* A point in time, passed by value; unit and epoch are the host's. */
struct Timestamp {
    std::int64_t value;
};

/* Only ever passed by pointer: this system creates no watch handle. */
class Vfs_watch_handle;

/* Registered with a handle by the host; this system never calls it. */
class Read_ready_response_handler;

/*
 * The open mode `open` receives: an access mode, and OPEN_MODE_CREATE when
 * the host asks for the file to be created. A file system may ignore it.
 */
enum Open_mode : std::uint32_t {
    OPEN_MODE_RDONLY = 0,
    OPEN_MODE_WRONLY = 1,
    OPEN_MODE_RDWR = 2,
    OPEN_MODE_ACCMODE = 3,
    OPEN_MODE_CREATE = 0x800,
};

enum Open_result : std::uint32_t { OPEN_ERR_NO_ENTRY = 0, OPEN_OK = 7 };

enum Opendir_result : std::uint32_t {
    OPENDIR_ERR_NO_ENTRY = 0,
    OPENDIR_ERR_OUT_OF_RAM = 4,
    OPENDIR_ERR_OUT_OF_CAPS = 5,
    OPENDIR_ERR_NO_PERM = 6,
    OPENDIR_OK = 7,
};

enum Openlink_result : std::uint32_t { OPENLINK_ERR_NO_PERM = 6 };

enum Watch_result : std::uint32_t { WATCH_ERR_NO_ENTRY = 0, WATCH_ERR_NOT_WATCHABLE = 1 };

enum Stat_result : std::uint32_t { STAT_ERR_NO_ENTRY = 1, STAT_OK = 3 };

enum Unlink_result : std::uint32_t { UNLINK_ERR_NO_ENTRY = 0, UNLINK_ERR_NO_PERM = 1 };

enum Rename_result : std::uint32_t { RENAME_ERR_NO_ENTRY = 0, RENAME_ERR_NO_PERM = 2 };

enum Read_result : std::uint32_t { READ_ERR_INVALID = 1, READ_ERR_UNSUPPORTED = 2, READ_OK = 4 };

enum Write_result : std::uint32_t { WRITE_ERR_INVALID = 1, WRITE_ERR_UNSUPPORTED = 2 };

enum Sync_result : std::uint32_t { SYNC_ERR_INVALID = 1, SYNC_OK = 2 };

enum Ftruncate_result : std::uint32_t { FTRUNCATE_ERR_NO_PERM = 0 };

} // namespace Vfs
