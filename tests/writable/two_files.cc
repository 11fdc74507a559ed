/*
 * A plug-in of two files, as an author writes one against the installed kit:
 * "motd", which only reads, and "scratch", which takes writes of up to 4 KiB,
 * both kept in the file system object. The configuration node <two_files/>
 * loads it. Nothing can be created, removed or renamed.
 */
#include <cstring>
#include <new>

#include <orbeln/exception.h>
#include <vfs/env.h>
#include <vfs/file_system_factory.h>
#include <vfs/list_dir_handle.h>
#include <vfs/path_names.h>

namespace {

class Two_files final : public Vfs::Node_file_system, Vfs::Dir_list {
public:
    /* Directory_service */
    Orbeln::Capability<Orbeln::Dataspace> dataspace(char const *) override { return {}; }
    void release(char const *, Orbeln::Capability<Orbeln::Dataspace>) override {}
    Vfs::Open_result open(char const *path, std::uint32_t mode, Vfs::Vfs_handle **out_handle,
                          Orbeln::Allocator &alloc) override;
    Vfs::Opendir_result opendir(char const *path, bool create, Vfs::Vfs_handle **out_handle,
                                Orbeln::Allocator &alloc) override;
    Vfs::Stat_result stat(char const *path, Stat &out) override;
    Vfs::Unlink_result unlink(char const *path) override {
        return _file(path) ? Vfs::UNLINK_ERR_NO_PERM : Vfs::UNLINK_ERR_NO_ENTRY;
    }
    Vfs::Rename_result rename(char const *from, char const *to) override {
        return _file(from) || _file(to) ? Vfs::RENAME_ERR_NO_PERM : Vfs::RENAME_ERR_NO_ENTRY;
    }
    std::uint64_t num_dirent(char const *path) override { return _root(path) ? 2 : 0; }
    bool directory(char const *path) override { return _root(path); }
    char const *leaf_path(char const *path) override { return _file(path) ? path : nullptr; }

    /* File_system */
    char const *type() override { return "two_files"; }

private:
    static constexpr std::uint64_t CAPACITY = 4096;

    struct File {
        char const *name;
        bool writeable;
        std::uint64_t size;
        std::int64_t mtime;
        char data[CAPACITY];
    };

    class File_handle;

    /* Dir_list */
    bool entry(std::uint64_t index, Vfs::Dir_entry &out) const override {
        if (index >= 2)
            return false;
        File const &f = _files[index];
        out = {f.name, Vfs::DATA_FILE, {true, f.writeable, false}};
        return true;
    }

    static bool _root(char const *path) { return !*path || !std::strcmp(path, "/"); }

    /* The file `path` names: one name after the root's slash. */
    File *_file(char const *path) {
        Vfs::Path_names names(path);
        std::string_view name;
        if (!names.next(name))
            return nullptr;
        std::string_view more;
        if (names.next(more))
            return nullptr;
        for (File &f : _files)
            if (name == f.name)
                return &f;
        return nullptr;
    }

    File _files[2]{{"motd", false, 6, 0, "hello\n"}, {"scratch", true, 0, 0, {}}};
};

class Two_files::File_handle final : public Node_handle {
public:
    File_handle(Two_files &fs, Orbeln::Allocator &alloc, File &file, bool writes)
        : Node_handle(fs, alloc), _file(file), _writes(writes) {}

    Vfs::Read_result read(Orbeln::Byte_range_ptr const &dst, std::uint64_t &out_count) override {
        std::uint64_t const from = seek() < _file.size ? seek() : _file.size;
        std::uint64_t const count =
            _file.size - from < dst.num_bytes ? _file.size - from : dst.num_bytes;
        std::memcpy(dst.start, _file.data + from, count);
        out_count = count;
        return Vfs::READ_OK;
    }

    /* Up to the capacity: what does not fit is a short write, nothing at all NO_SPACE. */
    Vfs::Write_result write(Orbeln::Const_byte_range_ptr const &src,
                            std::uint64_t &out_count) override {
        if (!_writes)
            return Vfs::WRITE_ERR_INVALID;
        std::uint64_t const at = seek();
        if (src.num_bytes && at >= CAPACITY)
            return Vfs::WRITE_ERR_NO_SPACE;
        std::uint64_t const count = src.num_bytes < CAPACITY - at ? src.num_bytes : CAPACITY - at;
        if (at > _file.size)
            std::memset(_file.data + _file.size, 0, at - _file.size);
        std::memcpy(_file.data + at, src.start, count);
        if (at + count > _file.size)
            _file.size = at + count;
        out_count = count;
        return Vfs::WRITE_OK;
    }

    Vfs::Ftruncate_result ftruncate(std::uint64_t length) override {
        if (!_writes)
            return Vfs::FTRUNCATE_ERR_NO_PERM;
        if (length > CAPACITY)
            return Vfs::FTRUNCATE_ERR_NO_SPACE;
        if (length > _file.size)
            std::memset(_file.data + _file.size, 0, length - _file.size);
        _file.size = length;
        return Vfs::FTRUNCATE_OK;
    }

    bool update_modification_timestamp(Vfs::Timestamp time) override {
        if (!_writes)
            return false;
        _file.mtime = time.value;
        return true;
    }

    bool read_ready() const override { return true; }
    bool write_ready() const override { return _writes; }

private:
    File &_file;
    bool const _writes;
};

Vfs::Open_result Two_files::open(char const *path, std::uint32_t mode, Vfs::Vfs_handle **out_handle,
                                 Orbeln::Allocator &alloc) {
    File *const file = _file(path);
    if (mode & Vfs::OPEN_MODE_CREATE)
        return file ? Vfs::OPEN_ERR_EXISTS : Vfs::OPEN_ERR_NO_PERM;
    if (!file)
        return Vfs::OPEN_ERR_NO_ENTRY;
    bool const writes = (mode & Vfs::OPEN_MODE_ACCMODE) != Vfs::OPEN_MODE_RDONLY;
    if (writes && !file->writeable)
        return Vfs::OPEN_ERR_NO_PERM;
    try {
        *out_handle = new (alloc) File_handle(*this, alloc, *file, writes);
    } catch (Orbeln::Out_of_ram const &) {
        return Vfs::OPEN_ERR_OUT_OF_RAM;
    } catch (Orbeln::Out_of_caps const &) {
        return Vfs::OPEN_ERR_OUT_OF_CAPS;
    }
    return Vfs::OPEN_OK;
}

Vfs::Opendir_result Two_files::opendir(char const *path, bool create, Vfs::Vfs_handle **out_handle,
                                       Orbeln::Allocator &alloc) {
    if (!_root(path))
        return create && !_file(path) ? Vfs::OPENDIR_ERR_NO_PERM : Vfs::OPENDIR_ERR_NO_ENTRY;
    if (create)
        return Vfs::OPENDIR_ERR_EXISTS;
    try {
        *out_handle = new (alloc) Vfs::List_dir_handle(*this, alloc, *this);
    } catch (Orbeln::Out_of_ram const &) {
        return Vfs::OPENDIR_ERR_OUT_OF_RAM;
    } catch (Orbeln::Out_of_caps const &) {
        return Vfs::OPENDIR_ERR_OUT_OF_CAPS;
    }
    return Vfs::OPENDIR_OK;
}

Vfs::Stat_result Two_files::stat(char const *path, Stat &out) {
    out = Stat{};
    out.device = reinterpret_cast<std::uintptr_t>(static_cast<Vfs::File_system *>(this));
    if (_root(path))
        return Vfs::STAT_OK;
    File const *const file = _file(path);
    if (!file)
        return Vfs::STAT_ERR_NO_ENTRY;
    out.size = file->size;
    out.node_type = Vfs::DATA_FILE;
    out.rwx = {true, file->writeable, false};
    out.inode = static_cast<std::uint64_t>(file - _files) + 1;
    out.modification_time = {file->mtime};
    return Vfs::STAT_OK;
}

class Two_files_factory : public Vfs::File_system_factory {
public:
    Vfs::File_system *create(Vfs::Env &env, Orbeln::Xml_node const &) override {
        return new (env.alloc()) Two_files;
    }
};

} // namespace

extern "C" [[gnu::visibility("default")]] Vfs::File_system_factory *vfs_file_system_factory() {
    static Two_files_factory factory;
    return &factory;
}
