#include <vfs/own_handle.h>

#include <new>

#include <vfs/directory_service.h>

namespace Vfs {

void close_own_handle(Directory_service const &owner, Vfs_handle *handle) {
    if (!handle || &handle->dir_service() != &owner)
        return;
    Orbeln::Allocator &alloc = handle->allocator();
    /* The block starts at the most derived object, wherever the handle base lies in it. */
    void *block = dynamic_cast<void *>(handle);
    handle->~Vfs_handle();
    operator delete(block, static_cast<Orbeln::Deallocator &>(alloc));
}

} // namespace Vfs
