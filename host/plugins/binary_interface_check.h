#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <vfs/binary_interface.h>

/* A stamp as vfs-host names it: eight hexadecimal digits. */
std::string stamp_text(std::uint32_t stamp);

/*
 * The binary interface stamps in the ELF notes of the library at `path`, in
 * the order they stand (one per translation unit that included the VFS
 * interface); none when it has no such note. Nullopt when the file is no
 * 64-bit ELF file of this machine's byte order or cannot be read as one:
 * loading it will say why.
 */
std::optional<std::vector<std::uint32_t>> binary_interface_stamps(std::string const &path);

/*
 * Throws Load_error, in one line naming both stamps and what to rebuild,
 * unless every stamp of the plug-in at `path` is this host's.
 */
void check_binary_interface(std::string const &path);
