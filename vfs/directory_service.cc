#include <orbeln/log.h>
#include <vfs/directory_service.h>

namespace Vfs {

void Directory_service::close(Vfs_watch_handle *) {
    Orbeln::Log &log = Orbeln::Log::log();
    log._acquire(Orbeln::Log::ERROR);
    Orbeln::print(log.output(), "watch handle closed at invalid file-system");
    log._release();
    throw -1;
}

} // namespace Vfs
