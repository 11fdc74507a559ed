#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <util/text.h>
#include <vfs/single_vfs_dir_handle.h>

namespace Vfs {

namespace {

constexpr std::size_t NAME_AT = offsetof(Dirent, name);

#if defined(__SSE2__)
/* The bytes of a Filename's buffer, which `text()` points into whenever its text is not "". */
constexpr std::size_t FILENAME_BYTES = 64;
static_assert(std::is_same_v<Orbeln::Filename, Orbeln::String<FILENAME_BYTES>>);
static_assert(sizeof(Dirent::name) == 2 * FILENAME_BYTES);

/*
 * Writes the 128-byte name field at `field` with the text `text` and zero
 * bytes behind its NUL: what `copy_bounded` into the cleared field leaves,
 * as eight 16-byte stores. A text that is not "" lies in a Filename's
 * 64-byte buffer, which holds its NUL, so all 64 bytes can be loaded; the
 * bytes from the first NUL on are masked to zero.
 */
[[gnu::always_inline]] inline void write_name(char *field, char const *text) {
    __m128i const zero = _mm_setzero_si128();
    __m128i c0 = zero, c1 = zero, c2 = zero, c3 = zero;
    if (text[0] != 0) {
        auto const load = [text](unsigned k) {
            return _mm_loadu_si128(reinterpret_cast<__m128i const *>(text + 16 * k));
        };
        auto const nuls_in = [zero](__m128i chunk) {
            return std::uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, zero))));
        };
        c0 = load(0);
        c1 = load(1);
        c2 = load(2);
        c3 = load(3);
        std::uint64_t const nuls =
            nuls_in(c0) | nuls_in(c1) << 16 | nuls_in(c2) << 32 | nuls_in(c3) << 48;
        /* A well-formed Filename has a NUL in its buffer, so `nuls` is not 0. */
        __m128i const length = _mm_set1_epi8(static_cast<char>(__builtin_ctzll(nuls)));
        __m128i const position =
            _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        auto const keep = [&](__m128i chunk, char first) {
            __m128i const at = _mm_add_epi8(position, _mm_set1_epi8(first));
            return _mm_and_si128(chunk, _mm_cmplt_epi8(at, length));
        };
        c0 = keep(c0, 0);
        c1 = keep(c1, 16);
        c2 = keep(c2, 32);
        c3 = keep(c3, 48);
    }
    auto const store = [field](unsigned k, __m128i chunk) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(field + 16 * k), chunk);
    };
    store(0, c0);
    store(1, c1);
    store(2, c2);
    store(3, c3);
    for (unsigned k = 4; k < 8; k++)
        store(k, zero);
}
#else
/* Writes the 128-byte name field at `field`: the text `text`, then zero bytes to its end. */
[[gnu::always_inline]] inline void write_name(char *field, char const *text) {
    std::memset(field, 0, sizeof(Dirent::name));
    Orbeln::copy_bounded(field, text, sizeof(Dirent::name));
}
#endif

} // namespace

Read_result Single_file_system::Single_vfs_dir_handle::read(Orbeln::Byte_range_ptr const &dst,
                                                            std::uint64_t &out_count) {
    out_count = 0;
    if (dst.num_bytes < sizeof(Dirent))
        return READ_ERR_INVALID;

    /*
     * The record is written in place, field by field: built elsewhere and
     * copied, its narrow fields would be read back in wide pieces before they
     * are stored. The padding byte at the end is not part of the record and
     * stays as it was.
     */
    char *const record = dst.start;
    std::uint64_t const fileno = reinterpret_cast<std::uintptr_t>(this);
    Dirent_type type = DIRENT_END;
    Node_rwx rwx{};
    if (seek() < sizeof(Dirent)) {
        type = std::uint32_t(_node_type) <= 3 ? dirent_type_of(_node_type) : DIRENT_END;
        rwx = _node_rwx;
        write_name(record + NAME_AT, _filename.text());
    } else {
        write_name(record + NAME_AT, "");
    }
    std::memcpy(record + offsetof(Dirent, fileno), &fileno, sizeof(fileno));
    std::memcpy(record + offsetof(Dirent, type), &type, sizeof(type));
    std::memcpy(record + offsetof(Dirent, rwx), &rwx, sizeof(rwx));
    out_count = sizeof(Dirent);
    return READ_OK;
}

} // namespace Vfs
