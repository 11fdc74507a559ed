#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <sys/mman.h>
#include <unistd.h>

/*
 * Readable pages between two inaccessible ones: one page, or as many as hold
 * `readable` bytes. Text placed by `place` ends at the last readable byte, so
 * any read one past its end faults at once, whatever else the memory around
 * it holds; text placed by `place_at_start` begins at the first readable
 * byte, so any read before it faults.
 */
class Guard_page {
public:
    explicit Guard_page(std::size_t readable = 1)
        : _size((readable + _page_size - 1) / _page_size * _page_size) {
        void *const map = mmap(nullptr, _size + 2 * _page_size, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED)
            std::abort();
        _map = static_cast<char *>(map);
        _readable = _map + _page_size;
        if (mprotect(_map, _page_size, PROT_NONE) != 0 ||
            mprotect(_readable + _size, _page_size, PROT_NONE) != 0)
            std::abort();
    }

    ~Guard_page() { munmap(_map, _size + 2 * _page_size); }

    Guard_page(Guard_page const &) = delete;
    Guard_page &operator=(Guard_page const &) = delete;

    /*
     * Copies `text` (as much of it as is readable) so that its last character
     * is the last readable byte, and returns where it starts. The copy stays
     * valid until the next `place`; an empty text starts at the guard page.
     */
    char const *place(std::string_view text) {
        std::size_t const n = text.size() < _size ? text.size() : _size;
        char *const start = _readable + _size - n;
        std::memcpy(start, text.data(), n);
        return start;
    }

    /* Copies `text` (as much of it as is readable) to the first readable byte, and returns it. */
    char const *place_at_start(std::string_view text) {
        std::size_t const n = text.size() < _size ? text.size() : _size;
        std::memcpy(_readable, text.data(), n);
        return _readable;
    }

private:
    std::size_t const _page_size = std::size_t(sysconf(_SC_PAGESIZE));
    std::size_t const _size;
    char *_map = nullptr;
    char *_readable = nullptr;
};
