/*
 * The RAM file system on its own, over the hosted runtime's heap: files and
 * folders made, written, renamed and removed; the quota answered with
 * NO_SPACE and nothing lost; a removed file kept for its handle; every byte
 * given back. A plain program, so that the example needs nothing beyond the
 * installed package.
 */

#include <cstdint>
#include <cstdio>
#include <string>

#include <hosted/heap.h>

#include "ram_file_system.h"

namespace {

int failures = 0;

void expect(bool holds, char const *what) {
    if (!holds) {
        std::fprintf(stderr, "FAILED: %s\n", what);
        failures++;
    }
}

constexpr std::uint32_t CREATE_RDWR = Vfs::OPEN_MODE_CREATE | Vfs::OPEN_MODE_RDWR;

std::string read_at(Vfs::File_system &fs, Vfs::Vfs_handle *handle, std::uint64_t offset) {
    char buffer[64];
    std::uint64_t count = 0;
    handle->seek(offset);
    if (fs.complete_read(handle, {buffer, sizeof buffer}, count) != Vfs::READ_OK)
        return "error";
    return std::string(buffer, count);
}

Vfs::Write_result write_at(Vfs::File_system &fs, Vfs::Vfs_handle *handle, std::uint64_t offset,
                           std::string const &text, std::uint64_t &count) {
    handle->seek(offset);
    return fs.write(handle, {text.data(), text.size()}, count);
}

std::uint64_t size_of(Vfs::File_system &fs, char const *path) {
    Vfs::Directory_service::Stat st{};
    return fs.stat(path, st) == Vfs::STAT_OK ? st.size : ~std::uint64_t(0);
}

} // namespace

int main() {
    Hosted::Heap heap;
    {
        Ram_file_system fs(heap, 3 * Ram_file_system::BLOCK);
        Vfs::Vfs_handle *dir = nullptr;
        Vfs::Vfs_handle *file = nullptr;
        std::uint64_t count = 0;
        expect(fs.opendir("/d", true, &dir, heap) == Vfs::OPENDIR_OK, "mkdir /d");
        fs.close(dir);
        expect(fs.opendir("/d", true, &dir, heap) == Vfs::OPENDIR_ERR_EXISTS, "mkdir /d again");
        expect(fs.open("/x/f", CREATE_RDWR, &file, heap) == Vfs::OPEN_ERR_NO_ENTRY,
               "create in no folder");
        expect(fs.open(("/" + std::string(128, 'n')).c_str(), CREATE_RDWR, &file, heap) ==
                   Vfs::OPEN_ERR_NAME_TOO_LONG,
               "a name of 128 characters");
        expect(fs.open("/d/f", CREATE_RDWR, &file, heap) == Vfs::OPEN_OK, "create /d/f");
        expect(write_at(fs, file, 0, "hello", count) == Vfs::WRITE_OK && count == 5, "write");
        expect(read_at(fs, file, 1) == "ello", "read back");
        expect(write_at(fs, file, 7, "!", count) == Vfs::WRITE_OK &&
                   read_at(fs, file, 0) == std::string("hello\0\0!", 8),
               "a write past the end leaves zeros between");
        expect(fs.ftruncate(file, 2) == Vfs::FTRUNCATE_OK && size_of(fs, "/d/f") == 2, "truncate");
        expect(fs.ftruncate(file, 4) == Vfs::FTRUNCATE_OK &&
                   read_at(fs, file, 0) == std::string("he\0\0", 4),
               "what a truncation cut reads as zeros once the file grows");
        expect(fs.unlink("/d") == Vfs::UNLINK_ERR_NOT_EMPTY, "a folder with a file stays");
        expect(fs.rename("/d/f", "/g") == Vfs::RENAME_OK && size_of(fs, "/g") == 4 &&
                   size_of(fs, "/d/f") == ~std::uint64_t(0),
               "rename");
        expect(fs.rename("/d", "/d/e") == Vfs::RENAME_ERR_NO_PERM, "a folder into itself");

        /* The quota: three blocks, one taken by a block table and the nodes. */
        std::string const block(Ram_file_system::BLOCK, 'b');
        expect(write_at(fs, file, 0, block, count) == Vfs::WRITE_OK, "a block");
        Vfs::Write_result const full = write_at(fs, file, Ram_file_system::BLOCK, block, count);
        std::uint64_t const before = size_of(fs, "/g");
        expect(full == Vfs::WRITE_OK || full == Vfs::WRITE_ERR_NO_SPACE, "a second block");
        expect(write_at(fs, file, 4 * Ram_file_system::BLOCK, block, count) ==
                       Vfs::WRITE_ERR_NO_SPACE &&
                   size_of(fs, "/g") == before && read_at(fs, file, 0) == block.substr(0, 64),
               "beyond the quota: NO_SPACE, nothing lost");
        expect(fs.ftruncate(file, 1ull << 40) == Vfs::FTRUNCATE_ERR_NO_SPACE,
               "a length beyond the quota");

        /* A removed file stays for its handle and goes with it. */
        expect(fs.unlink("/g") == Vfs::UNLINK_OK && size_of(fs, "/g") == ~std::uint64_t(0),
               "unlink");
        expect(read_at(fs, file, 0) == block.substr(0, 64), "the handle still reads");
        fs.close(file);
        expect(fs.unlink("/d") == Vfs::UNLINK_OK, "rmdir");
        expect(fs.used() == 0, "the quota is all free again");
    }
    expect(heap.blocks_outstanding() == 0, "everything goes back to the heap");
    if (failures == 0)
        std::printf("ram: as expected\n");
    return failures ? 1 : 0;
}
