#include "mount/file_connection.h"

#include <cerrno>
#include <iostream>
#include <vector>

#include "mount/errno_map.h"

int File_connection::read(fuse_req_t req, std::size_t size, std::uint64_t offset) {
    _handle.seek(offset);
    if (!_fs.queue_read(&_handle, size))
        return EAGAIN;
    std::vector<char> buf(size);
    std::uint64_t count = 0;
    Vfs::Read_result const r = _fs.complete_read(&_handle, {buf.data(), size}, count);
    if (int const e = errno_of(r))
        return e;
    fuse_reply_buf(req, buf.data(), count < size ? count : size);
    return ANSWERED;
}

int File_connection::write(fuse_req_t req, std::string_view bytes, std::uint64_t offset) {
    _handle.seek(offset);
    std::uint64_t count = 0;
    if (int const e = errno_of(_fs.write(&_handle, {bytes.data(), bytes.size()}, count)))
        return e;
    if (count > bytes.size()) {
        std::cerr << "vfs-host: write: " << _name << ": the plug-in counts " << count
                  << " bytes of " << bytes.size() << " written" << std::endl;
        return EIO;
    }
    fuse_reply_write(req, count);
    return ANSWERED;
}

int File_connection::fsync(fuse_req_t) {
    _fs.queue_sync(&_handle);
    return errno_of(_fs.complete_sync(&_handle));
}

int File_connection::truncate(std::uint64_t length) {
    return errno_of(_fs.ftruncate(&_handle, length));
}

int File_connection::touch(Vfs::Timestamp time) {
    return _fs.update_modification_timestamp(&_handle, time) ? 0 : EPERM;
}
