#pragma once

#include <cstdint>
#include <functional>

#include <orbeln/allocator.h>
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

/* The most entries one listing reads; a directory that never ends is cut there. */
inline constexpr unsigned MAX_LISTED = 4096;

/*
 * A directory read as vfs-host's `ls` reads it: opendir, then read_record at
 * each record position until the end record (MAX_LISTED at the most), then
 * close. `opened` is the opendir result, `handed` whether it handed out a
 * handle with OPENDIR_OK (the listing reads nothing without one), `read` the
 * result of a read that failed, or READ_OK.
 */
struct Records_read {
    Vfs::Opendir_result opened = Vfs::OPENDIR_ERR_NO_ENTRY;
    bool handed = false;
    Vfs::Read_result read = Vfs::READ_OK;
};
Records_read read_records(Vfs::File_system &fs, char const *path, Orbeln::Allocator &alloc,
                          std::function<void(Vfs::Dirent const &)> const &entry);
