#include "mount/errno_map.h"

#include <orbeln/exception.h>

int create_errno_of(Vfs::Open_result r) {
    return r == Vfs::OPEN_ERR_NO_ENTRY ? EPERM : errno_of(r);
}

int create_errno_of(Vfs::Opendir_result r) {
    return r == Vfs::OPENDIR_ERR_NO_ENTRY ? EPERM : errno_of(r);
}

int create_errno_of(Vfs::Openlink_result r) {
    return r == Vfs::OPENLINK_ERR_NO_ENTRY ? EPERM : errno_of(r);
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
