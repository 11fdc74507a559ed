#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <sys/mman.h>
#include <unistd.h>

/*
 * A readable page between two inaccessible ones. Text placed by `place` ends
 * at the last readable byte, so any read one past its end faults at once,
 * whatever else the memory around it holds; text placed by `place_at_start`
 * begins at the first readable byte, so any read before it faults.
 */
class Guard_page {
public:
    Guard_page() {
        void *const map = mmap(nullptr, 3 * _page_size, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED)
            std::abort();
        _map = static_cast<char *>(map);
        _page = _map + _page_size;
        if (mprotect(_map, _page_size, PROT_NONE) != 0 ||
            mprotect(_page + _page_size, _page_size, PROT_NONE) != 0)
            std::abort();
    }

    ~Guard_page() { munmap(_map, 3 * _page_size); }

    Guard_page(Guard_page const &) = delete;
    Guard_page &operator=(Guard_page const &) = delete;

    /*
     * Copies `text` (at most one page of it) so that its last character is
     * the last readable byte, and returns where it starts. The copy stays
     * valid until the next `place`; an empty text starts at the guard page.
     */
    char const *place(std::string_view text) {
        std::size_t const n = text.size() < _page_size ? text.size() : _page_size;
        char *const start = _page + _page_size - n;
        std::memcpy(start, text.data(), n);
        return start;
    }

    /* Copies `text` (at most one page of it) to the first readable byte, and returns it. */
    char const *place_at_start(std::string_view text) {
        std::size_t const n = text.size() < _page_size ? text.size() : _page_size;
        std::memcpy(_page, text.data(), n);
        return _page;
    }

private:
    std::size_t const _page_size = std::size_t(sysconf(_SC_PAGESIZE));
    char *_map = nullptr;
    char *_page = nullptr;
};
