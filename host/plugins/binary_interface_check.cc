#include "plugins/binary_interface_check.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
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

/* The largest note segment read: a plug-in's holds a few notes of a few bytes. */
constexpr std::uint64_t MOST_NOTES = 1u << 20;

/* `size` rounded up to a multiple of `alignment`, a power of two. */
std::size_t padded(std::size_t size, std::size_t alignment) {
    return (size + alignment - 1) & ~(alignment - 1);
}

/* "0x238" */
std::string hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(value));
    return text;
}

/*
 * Adds the stamps of the Orbeln notes among the bytes of notes `notes`;
 * false when a note runs past their end. A note's name follows its header, its
 * description and the next note begin at the next multiple of the segment's
 * alignment from the note's start: 4 bytes, or 8 in an 8-aligned segment (a
 * GNU property note's).
 */
bool add_stamps(std::vector<char> const &notes, std::size_t alignment,
                std::vector<std::uint32_t> &stamps) {
    using Note = Vfs::Binary_interface_note;
    std::size_t pos = 0;
    while (pos < notes.size()) {
        std::size_t const left = notes.size() - pos;
        if (left < sizeof(Elf64_Nhdr))
            return false;
        Elf64_Nhdr header;
        std::memcpy(&header, notes.data() + pos, sizeof header);
        std::size_t const desc_at = padded(sizeof header + header.n_namesz, alignment);
        if (desc_at > left || header.n_descsz > left - desc_at)
            return false;
        char const *const name = notes.data() + pos + sizeof header;
        char const *const desc = notes.data() + pos + desc_at;
        pos += std::min(padded(desc_at + header.n_descsz, alignment), left);
        if (header.n_type == Note::TYPE && header.n_namesz == sizeof Note::OWNER &&
            std::memcmp(name, Note::OWNER, sizeof Note::OWNER) == 0 &&
            header.n_descsz == sizeof(std::uint32_t)) {
            std::uint32_t stamp;
            std::memcpy(&stamp, desc, sizeof stamp);
            stamps.push_back(stamp);
        }
    }
    return true;
}

/* The notes of `elf`'s note segments; `unreadable` says why where one cannot be read. */
Binary_interface_notes notes_of(int fd, Elf64_Ehdr const &elf) {
    Binary_interface_notes found;
    struct stat file;
    if (::fstat(fd, &file) != 0) {
        found.unreadable = std::strerror(errno);
        return found;
    }
    auto const size = static_cast<std::uint64_t>(file.st_size);
    auto const within = [size](std::uint64_t offset, std::uint64_t length) {
        return offset <= size && length <= size - offset;
    };
    if (!within(elf.e_phoff, std::uint64_t(elf.e_phnum) * sizeof(Elf64_Phdr))) {
        found.unreadable = "its program headers lie past the end of the file";
        return found;
    }
    for (unsigned i = 0; i < elf.e_phnum; i++) {
        Elf64_Phdr segment;
        if (!read_at(fd, &segment, sizeof segment, elf.e_phoff + i * sizeof segment)) {
            found.unreadable = "its program headers cannot be read";
            return found;
        }
        if (segment.p_type != PT_NOTE)
            continue;
        std::string const where = "the note segment at offset " + hex(segment.p_offset) + ", " +
                                  std::to_string(segment.p_filesz) + " bytes, ";
        if (segment.p_filesz > MOST_NOTES) {
            found.unreadable = where + "is larger than a plug-in's (1 MiB at the most)";
            return found;
        }
        if (!within(segment.p_offset, segment.p_filesz)) {
            found.unreadable = where + "lies past the end of the file";
            return found;
        }
        std::vector<char> notes(segment.p_filesz);
        if (!read_at(fd, notes.data(), notes.size(), segment.p_offset)) {
            found.unreadable = where + "cannot be read";
            return found;
        }
        if (!add_stamps(notes, segment.p_align == 8 ? 8 : 4, found.stamps)) {
            found.unreadable = where + "holds a note that runs past its end";
            return found;
        }
    }
    return found;
}

} // namespace

std::string stamp_text(std::uint32_t stamp) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", stamp);
    return text;
}

std::optional<Binary_interface_notes> binary_interface_notes(std::string const &path) {
    File const file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    Elf64_Ehdr elf;
    if (file.fd < 0 || !read_at(file.fd, &elf, sizeof elf, 0) ||
        std::memcmp(elf.e_ident, ELFMAG, SELFMAG) != 0 || elf.e_ident[EI_CLASS] != ELFCLASS64 ||
        elf.e_ident[EI_DATA] !=
            (std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB) ||
        elf.e_phentsize != sizeof(Elf64_Phdr))
        return std::nullopt;
    return notes_of(file.fd, elf);
}

void check_binary_interface(std::string const &path) {
    auto const notes = binary_interface_notes(path);
    if (!notes)
        return;
    std::string const ours = stamp_text(Vfs::BINARY_INTERFACE_STAMP);
    std::string const rebuild =
        "; rebuild the plug-in against the headers of this vfs-host's build or install";
    if (!notes->unreadable.empty())
        throw Load_error("cannot load " + path + ": its binary interface stamp cannot be read (" +
                         notes->unreadable + "), this vfs-host's is " + ours + rebuild);
    if (notes->stamps.empty())
        throw Load_error("cannot load " + path +
                         ": it carries no binary interface stamp, this vfs-host's is " + ours +
                         rebuild);
    for (std::uint32_t const stamp : notes->stamps)
        if (stamp != Vfs::BINARY_INTERFACE_STAMP)
            throw Load_error("cannot load " + path + ": its binary interface is " +
                             stamp_text(stamp) + ", this vfs-host's is " + ours + rebuild);
}
