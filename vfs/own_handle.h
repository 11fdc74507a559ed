#pragma once

#include <vfs/vfs_handle.h>

namespace Vfs {

/*
 * What `close` of a file system does with a handle it made: destroys it and
 * frees its block through the allocator the handle recorded. A null handle,
 * and one that `owner` did not make, is left alone.
 */
void close_own_handle(Directory_service const &owner, Vfs_handle *handle);

} // namespace Vfs
