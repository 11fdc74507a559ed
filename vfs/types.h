#pragma once

#include <cstdint>

/*
 * Values that cross the interface between the VFS host and a file system:
 * the kind and access flags of a node, a time value and one result
 * enumeration per operation. Every enumeration is 32 bits wide and its values
 * are fixed.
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
 * the host asks for the file to be created where no node is (an existing node
 * answers OPEN_ERR_EXISTS). A file system whose files take no writes may
 * ignore the mode, or refuse a mode that writes with OPEN_ERR_NO_PERM.
 */
enum Open_mode : std::uint32_t {
    OPEN_MODE_RDONLY = 0,
    OPEN_MODE_WRONLY = 1,
    OPEN_MODE_RDWR = 2,
    OPEN_MODE_ACCMODE = 3,
    OPEN_MODE_CREATE = 0x800,
};

/* The result enumerations, one for each operation: see vfs/results.def. */
// clang-format off
#define VFS_RESULTS(ENUMERATION) enum ENUMERATION : std::uint32_t {
#define VFS_RESULT(NAME, VALUE, ERRNO) NAME = VALUE,
#define VFS_RESULTS_END };
// clang-format on
#include <vfs/results.def>

} // namespace Vfs
