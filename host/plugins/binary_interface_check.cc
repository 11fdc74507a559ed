/*
 * Compares the interface stamps stored in a library's ELF notes with the host's own, reading the
 * file without loading it. binary_interface_stamps walks the program headers and passes the bytes
 * of each accepted note segment to add_stamps, which collects the matching notes.
 * check_binary_interface then turns a missing or differing stamp into a Load_error.
 */
#include "plugins/binary_interface_check.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <vfs/binary_interface.h>

#include "plugins/shared_library.h"

namespace {

/* A descriptor closed with its scope. */
struct File {
    int fd;
    ~File() {
        if (fd >= 0)
            ::close(fd);
    }
};

bool read_at(int fd, void *buffer, std::size_t size, std::uint64_t offset) {
    // A short read counts as a failure, so a truncated file never leaves a partly filled structure
    // in use.
    return ::pread(fd, buffer, size, off_t(offset)) == ssize_t(size);
}

/* Notes are padded to 4 bytes. */
std::size_t padded(std::size_t size) {
    // Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
    return (size + 3) & ~std::size_t(3);
}

/* Adds the stamps of the Orbeln notes among the bytes of notes `notes`. */
void add_stamps(std::vector<char> const &notes, std::vector<std::uint32_t> &stamps) {
    using Note = Vfs::Binary_interface_note;
    // pos never exceeds notes.size(), so the unsigned subtractions below cannot wrap around.
    std::size_t pos = 0;
    while (notes.size() - pos >= sizeof(Elf64_Nhdr)) {
        Elf64_Nhdr header;
        std::memcpy(&header, notes.data() + pos, sizeof header);
        pos += sizeof header;
        std::size_t const name_space = padded(header.n_namesz);
        // Sizes from the file are compared with the bytes left before any pointer is formed from
        // them. A note that overruns ends the walk, and stamps found earlier are kept.
        if (name_space > notes.size() - pos || header.n_descsz > notes.size() - pos - name_space)
            return;
        char const *const name = notes.data() + pos;
        char const *const desc = name + name_space;
        // The last descriptor may lack its padding, so the step is capped at the end to keep pos
        // in range.
        pos = std::min(pos + name_space + padded(header.n_descsz), notes.size());
        if (header.n_type == Note::TYPE && header.n_namesz == sizeof Note::OWNER &&
            std::memcmp(name, Note::OWNER, sizeof Note::OWNER) == 0 &&
            header.n_descsz == sizeof(std::uint32_t)) {
            std::uint32_t stamp;
            // Copied instead of read through a cast pointer, because the bytes need not be aligned
            // for a 32-bit value.
            std::memcpy(&stamp, desc, sizeof stamp);
            stamps.push_back(stamp);
        }
    }
}

} // namespace

std::string stamp_text(std::uint32_t stamp) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", stamp);
    return text;
}

std::optional<std::vector<std::uint32_t>> binary_interface_stamps(std::string const &path) {
    File const file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    Elf64_Ehdr elf;
    // The entry size must match because the loop below steps through the program headers by
    // sizeof(Elf64_Phdr).
    if (file.fd < 0 || !read_at(file.fd, &elf, sizeof elf, 0) ||
        std::memcmp(elf.e_ident, ELFMAG, SELFMAG) != 0 || elf.e_ident[EI_CLASS] != ELFCLASS64 ||
        elf.e_ident[EI_DATA] !=
            (std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB) ||
        elf.e_phentsize != sizeof(Elf64_Phdr))
        return std::nullopt;
    std::vector<std::uint32_t> stamps;
    for (unsigned i = 0; i < elf.e_phnum; i++) {
        Elf64_Phdr segment;
        if (!read_at(file.fd, &segment, sizeof segment, elf.e_phoff + i * sizeof segment))
            return std::nullopt;
        /* A note segment is small; a larger one is no plug-in's. */
        if (segment.p_type != PT_NOTE || segment.p_filesz > (1u << 20))
            continue;
        std::vector<char> notes(segment.p_filesz);
        if (!read_at(file.fd, notes.data(), notes.size(), segment.p_offset))
            return std::nullopt;
        add_stamps(notes, stamps);
    }
    return stamps;
}

void check_binary_interface(std::string const &path) {
    auto const stamps = binary_interface_stamps(path);
    if (!stamps)
        return;
    std::string const ours = stamp_text(Vfs::BINARY_INTERFACE_STAMP);
    std::string const rebuild =
        "; rebuild the plug-in against the headers of this vfs-host's build or install";
    if (stamps->empty())
        throw Load_error("cannot load " + path +
                         ": it carries no binary interface stamp, this vfs-host's is " + ours +
                         rebuild);
    // One differing stamp is enough to refuse the library, even if the others match.
    for (std::uint32_t const stamp : *stamps)
        if (stamp != Vfs::BINARY_INTERFACE_STAMP)
            throw Load_error("cannot load " + path + ": its binary interface is " +
                             stamp_text(stamp) + ", this vfs-host's is " + ours + rebuild);
}
