#include "mount/errno_map.h"

#include <cerrno>

#include <orbeln/exception.h>

#include "commands/result_table.h"

namespace {

/* The errno of the table's entry; EIO for a value the interface does not define. */
template <typename E>
int table_errno(E r) {
    Result_entry<E> const *const entry = result_entry(r);
    return entry ? entry->error : EIO;
}

} // namespace

int errno_of(Vfs::Open_result r) {
    return table_errno(r);
}

int create_errno_of(Vfs::Open_result r) {
    return r == Vfs::OPEN_ERR_NO_ENTRY ? EPERM : errno_of(r);
}

int create_errno_of(Vfs::Opendir_result r) {
    return r == Vfs::OPENDIR_ERR_NO_ENTRY ? EPERM : errno_of(r);
}

int errno_of(Vfs::Openlink_result r) {
    return table_errno(r);
}

int errno_of(Vfs::Opendir_result r) {
    return table_errno(r);
}

int errno_of(Vfs::Stat_result r) {
    return table_errno(r);
}

int errno_of(Vfs::Unlink_result r) {
    return table_errno(r);
}

int errno_of(Vfs::Rename_result r) {
    return table_errno(r);
}

int errno_of(Vfs::Read_result r) {
    return table_errno(r);
}

int errno_of(Vfs::Write_result r) {
    return table_errno(r);
}

int errno_of(Vfs::Sync_result r) {
    return table_errno(r);
}

int errno_of(Vfs::Ftruncate_result r) {
    return table_errno(r);
}

int errno_of(std::exception_ptr const &e) {
    try {
        std::rethrow_exception(e);
    } catch (Orbeln::Out_of_ram const &) {
        return ENOMEM;
    } catch (Orbeln::Out_of_caps const &) {
        return EMFILE;
    } catch (...) {
        return EIO;
    }
}
