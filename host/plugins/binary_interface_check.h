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
 * interface), or why they cannot be read. Nullopt when the file is no 64-bit
 * ELF file of this machine's byte order: the loader refuses every such file
 * and says why.
 */
struct Binary_interface_notes {
    std::vector<std::uint32_t> stamps;
    std::string unreadable; /* why a note or the segment holding it cannot be read; empty: none */
};
std::optional<Binary_interface_notes> binary_interface_notes(std::string const &path);

/*
 * Throws Load_error, in one line naming both stamps (or why the plug-in's
 * cannot be read, or that it has none) and what to rebuild, unless the
 * plug-in at `path` carries stamps, each of them this host's, and every note
 * of it can be read.
 */
void check_binary_interface(std::string const &path);
