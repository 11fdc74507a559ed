/*
 * The counter file system on its own, over the hosted runtime's heap: each
 * read from the file's beginning counts, a read further on continues the
 * text, and closing gives every byte back. A plain program, so that the
 * example needs nothing beyond the installed package.
 */

#include <cstdint>
#include <cstdio>
#include <string>

#include <hosted/heap.h>

#include "counter_file_system.h"

namespace {

int failures = 0;

void expect(bool holds, char const *what) {
    if (!holds) {
        std::fprintf(stderr, "FAILED: %s\n", what);
        failures++;
    }
}

/* What a read of up to 16 bytes at `offset` gives, or "error". */
std::string read_at(Vfs::File_system &fs, Vfs::Vfs_handle &handle, std::uint64_t offset) {
    char buffer[16];
    std::uint64_t count = 0;
    handle.seek(offset);
    if (fs.complete_read(&handle, {buffer, sizeof buffer}, count) != Vfs::READ_OK)
        return "error";
    return std::string(buffer, count);
}

} // namespace

int main() {
    Hosted::Heap heap;
    {
        Counter_file_system fs("counter");
        Vfs::Vfs_handle *first = nullptr;
        Vfs::Vfs_handle *second = nullptr;
        expect(fs.open("/other", 0, &first, heap) == Vfs::OPEN_ERR_NO_ENTRY, "open of /other");
        expect(fs.open("/counter", 0, &first, heap) == Vfs::OPEN_OK, "open of /counter");
        expect(fs.open("/counter", 0, &second, heap) == Vfs::OPEN_OK, "second open of /counter");

        expect(read_at(fs, *first, 0) == "1\n", "the first read gives 1");
        expect(read_at(fs, *first, 1) == "\n", "a read further on continues the text");
        expect(read_at(fs, *first, 2).empty(), "a read at the end gives nothing");
        expect(read_at(fs, *second, 0) == "2\n", "the count is the file system's");

        fs.close(first);
        fs.close(second);
    }
    expect(heap.blocks_outstanding() == 0, "closing gives the handles' memory back");
    if (failures == 0)
        std::printf("counter: as expected\n");
    return failures ? 1 : 0;
}
