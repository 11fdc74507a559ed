#include "mount/errno_map.h"

#include <cerrno>

#include <orbeln/exception.h>

int errno_of(Vfs::Open_result r) {
    switch (r) {
    case Vfs::OPEN_OK:
        return 0;
    case Vfs::OPEN_ERR_NO_ENTRY:
        return ENOENT;
    }
    return EIO;
}

int create_errno_of(Vfs::Open_result r) {
    return r == Vfs::OPEN_ERR_NO_ENTRY ? EPERM : errno_of(r);
}

int create_errno_of(Vfs::Opendir_result r) {
    return r == Vfs::OPENDIR_ERR_NO_ENTRY ? EPERM : errno_of(r);
}

int errno_of(Vfs::Openlink_result r) {
    return r == Vfs::OPENLINK_ERR_NO_PERM ? EPERM : EIO;
}

int errno_of(Vfs::Opendir_result r) {
    switch (r) {
    case Vfs::OPENDIR_OK:
        return 0;
    case Vfs::OPENDIR_ERR_NO_ENTRY:
        return ENOENT;
    case Vfs::OPENDIR_ERR_OUT_OF_RAM:
        return ENOMEM;
    case Vfs::OPENDIR_ERR_OUT_OF_CAPS:
        return EMFILE;
    case Vfs::OPENDIR_ERR_NO_PERM:
        return EPERM;
    }
    return EIO;
}

int errno_of(Vfs::Stat_result r) {
    switch (r) {
    case Vfs::STAT_OK:
        return 0;
    case Vfs::STAT_ERR_NO_ENTRY:
        return ENOENT;
    }
    return EIO;
}

int errno_of(Vfs::Unlink_result r) {
    switch (r) {
    case Vfs::UNLINK_ERR_NO_ENTRY:
        return ENOENT;
    case Vfs::UNLINK_ERR_NO_PERM:
        return EPERM;
    }
    return EIO;
}

int errno_of(Vfs::Rename_result r) {
    switch (r) {
    case Vfs::RENAME_ERR_NO_ENTRY:
        return ENOENT;
    case Vfs::RENAME_ERR_NO_PERM:
        return EPERM;
    }
    return EIO;
}

int errno_of(Vfs::Read_result r) {
    switch (r) {
    case Vfs::READ_OK:
        return 0;
    case Vfs::READ_ERR_INVALID:
        return EINVAL;
    case Vfs::READ_ERR_UNSUPPORTED:
        return EOPNOTSUPP;
    }
    return EIO;
}

int errno_of(Vfs::Write_result r) {
    switch (r) {
    case Vfs::WRITE_ERR_INVALID:
        return EINVAL;
    case Vfs::WRITE_ERR_UNSUPPORTED:
        return EOPNOTSUPP;
    }
    return EIO;
}

int errno_of(Vfs::Sync_result r) {
    switch (r) {
    case Vfs::SYNC_OK:
        return 0;
    case Vfs::SYNC_ERR_INVALID:
        return EINVAL;
    }
    return EIO;
}

int errno_of(Vfs::Ftruncate_result r) {
    switch (r) {
    case Vfs::FTRUNCATE_ERR_NO_PERM:
        return EPERM;
    }
    return EIO;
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
