/*
 * Logs and throws when a file system has no watch-handle `close` override.
 */
#include <orbeln/log.h>
#include <vfs/directory_service.h>

namespace Vfs {

// The handle is neither read nor freed.
void Directory_service::close(Vfs_watch_handle *) {
    Orbeln::log_message(Orbeln::Log::ERROR, "watch handle closed at invalid file-system");
    throw -1;
}

} // namespace Vfs
