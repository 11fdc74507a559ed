#pragma once

#include <cstring>
#include <new>

#include <orbeln/exception.h>
#include <vfs/env.h>
#include <vfs/file_system_factory.h>
#include <vfs/single_file_system.h>

/*
 * A file system of one readable file, "/file", whose text is "data": sound
 * in every respect. Each faulty plug-in changes it in one place.
 */
class Plain_file_system : public Vfs::Single_file_system {
public:
    class Plain_handle : public Single_vfs_handle {
    public:
        Plain_handle(Plain_file_system &fs, Orbeln::Allocator &alloc)
            : Single_vfs_handle(fs, fs, alloc) {}

        Vfs::Read_result read(Orbeln::Byte_range_ptr const &dst,
                              std::uint64_t &out_count) override {
            char const text[] = "data";
            /* Leaves out the terminating NUL: the array has 5 bytes, the file 4. */
            std::uint64_t const size = sizeof text - 1;
            /* Clamping the position first keeps the unsigned size - from below from wrapping. At
               position 3 with a 10-byte buffer, count is 1; at 4 or beyond it is 0, so the end of
               the file is a successful read of no bytes. */
            std::uint64_t const from = seek() < size ? seek() : size;
            std::uint64_t const count = size - from < dst.num_bytes ? size - from : dst.num_bytes;
            std::memcpy(dst.start, text + from, count);
            out_count = count;
            return Vfs::READ_OK;
        }

        Vfs::Write_result write(Orbeln::Const_byte_range_ptr const &, std::uint64_t &) override {
            return Vfs::WRITE_ERR_UNSUPPORTED;
        }

        bool read_ready() const override { return true; }
        bool write_ready() const override { return false; }
    };

    explicit Plain_file_system(Vfs::Env &env, Vfs::Node_rwx rwx = {true, false, false})
        : Single_file_system(Vfs::DATA_FILE, rwx, Orbeln::Filename("file")), _env(env) {}

    Vfs::Open_result open(char const *path, std::uint32_t, Vfs::Vfs_handle **out_handle,
                          Orbeln::Allocator &alloc) override {
        /* The requested mode is not looked at; it is the handle's write that refuses writing. */
        if (!_is_file_path(path))
            return Vfs::OPEN_ERR_NO_ENTRY;
        *out_handle = _new_handle(alloc);
        return Vfs::OPEN_OK;
    }

    char const *type() override { return "plain"; }

protected:
    /* The handle `open` gives; a quota exception passes. */
    virtual Vfs::Vfs_handle *_new_handle(Orbeln::Allocator &alloc) {
        return new (alloc) Plain_handle(*this, alloc);
    }

    /* Held by reference, so the environment must outlive the file system. */
    Vfs::Env &_env;
};

/* Creates file systems of type FS from the environment alone. */
template <typename FS>
class Plain_factory : public Vfs::File_system_factory {
public:
    Vfs::File_system *create(Vfs::Env &env, Orbeln::Xml_node const &) override {
        /* FS needs a constructor taking just the environment, which inheriting the base's
           constructors supplies. The configuration node is ignored, and an exception from the
           allocation reaches the caller. */
        return new (env.alloc()) FS(env);
    }
};

/* The plug-in's one exported symbol, giving the factory of FS. */
#define FAULTY_PLUGIN(FACTORY)                                                                     \
    extern "C" [[gnu::visibility("default")]] Vfs::File_system_factory *                           \
    vfs_file_system_factory() {                                                                    \
        static FACTORY factory;                                                                    \
        return &factory;                                                                           \
    }
