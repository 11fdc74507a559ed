#pragma once

#include <cstdint>

#include <orbeln/allocator.h>
#include <vfs/types.h>

namespace Orbeln {
struct Binary_interface;
}

namespace Vfs {

class Directory_service;
class File_io_service;

/*
 * Base of every open handle. A handle is created by a file system's `open`
 * or `opendir` in memory from the allocator the host passed, records that
 * file system and that allocator, and lives until the host passes it to
 * `close` of the same file system, which destroys it and frees it through
 * the recorded allocator. The file system must outlive its handles.
 *
 * The seek position belongs to the host, which moves it; the flags and the
 * host word are the host's too. The handle only stores them.
 */
class Vfs_handle {
public:
    Vfs_handle(Directory_service &dir_service, File_io_service &io_service,
               Orbeln::Allocator &allocator, std::int32_t flags)
        : _dir_service(&dir_service), _io_service(&io_service), _allocator(&allocator),
          _flags(flags) {}

    Vfs_handle(Vfs_handle const &) = delete;
    Vfs_handle &operator=(Vfs_handle const &) = delete;

    /* Does nothing; a handle is destroyed by `close` of its file system. */
    virtual ~Vfs_handle() = default;

    /* Stores `handler` (null included), replacing the previous one; never calls it. */
    virtual void handler(Read_ready_response_handler *handler) { _read_ready_handler = handler; }

    Directory_service &dir_service() const { return *_dir_service; }
    File_io_service &io_service() const { return *_io_service; }
    Orbeln::Allocator &allocator() const { return *_allocator; }

    std::uint64_t seek() const { return _seek_offset; }
    void seek(std::uint64_t offset) { _seek_offset = offset; }

    std::int32_t flags() const { return _flags; }
    std::uint64_t host_word() const { return _host_word; }
    Read_ready_response_handler *read_ready_handler() const { return _read_ready_handler; }

private:
    /* The stamp of the binary interface hashes the layout of the fields. */
    friend struct Orbeln::Binary_interface;

    /*
     * References, held as pointers that are never null (the layout is the
     * same) so that the stamp can take their offsets.
     */
    Directory_service *_dir_service;
    File_io_service *_io_service;
    Orbeln::Allocator *_allocator;
    std::uint64_t _seek_offset = 0;
    std::int32_t _flags;
    std::uint64_t _host_word = ~std::uint64_t(0);
    Read_ready_response_handler *_read_ready_handler = nullptr;
};

} // namespace Vfs
