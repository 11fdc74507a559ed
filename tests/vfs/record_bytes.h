#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <vfs/dirent.h>

/*
 * The first `size` bytes a directory read must write for one record: the
 * file number, the type, the three flags and the name, zero behind it.
 * The single-file root handle's records are checked over the 143 bytes up
 * to the last, whole records over all 144.
 */
inline std::vector<unsigned char> record_bytes(std::uint64_t fileno, std::uint32_t type,
                                               Vfs::Node_rwx rwx, std::string const &name,
                                               std::size_t size = sizeof(Vfs::Dirent)) {
    std::vector<unsigned char> bytes(size, 0);
    std::memcpy(&bytes[0], &fileno, 8);
    std::memcpy(&bytes[8], &type, 4);
    bytes[12] = rwx.readable;
    bytes[13] = rwx.writeable;
    bytes[14] = rwx.executable;
    std::memcpy(&bytes[15], name.data(), name.size());
    return bytes;
}
