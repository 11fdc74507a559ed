#pragma once

#include <cstdint>

#include <vfs/dirent.h>
#include <vfs/file_system.h>

/*
 * Reads the record at position `index` of the directory open as `handle`,
 * as a host reads a listing: the handle's seek position set to the record's,
 * then one read of one record's size, into a buffer with guard bytes behind
 * it, so that a file system that writes past the record harms nothing. `d`
 * gets the record's bytes, `count` what the read counted. Returns the
 * read's result.
 */
Vfs::Read_result read_record(Vfs::File_system &fs, Vfs::Vfs_handle *handle, std::uint64_t index,
                             Vfs::Dirent &d, std::uint64_t &count);
