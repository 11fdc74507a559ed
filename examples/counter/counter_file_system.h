#pragma once

#include <cstdint>

#include <util/string.h>
#include <vfs/single_file_system.h>

/*
 * A file system of one readable file that counts how often it is read: each
 * read from the file's beginning counts once, and the file's text is that
 * count in decimal with a line end ("1\n" at the first read). A read further
 * on continues the text of the last count, so `cat` reads "N\n" once and then
 * the end of the file. The count belongs to the file system, shared by all
 * its handles.
 *
 * Ownership: the host owns the file system. A handle comes from the allocator
 * passed to `open` and goes back to it in the base's `close`.
 */
class Counter_file_system : public Vfs::Single_file_system {
public:
    class Counter_handle;

    explicit Counter_file_system(Orbeln::Filename const &filename);

    /* Directory_service: the mode is not consulted */
    Vfs::Open_result open(char const *path, std::uint32_t mode, Vfs::Vfs_handle **out_handle,
                          Orbeln::Allocator &alloc) override;

    /* File_system */
    char const *type() override { return "counter"; }

private:
    std::uint64_t _reads = 0;
};
