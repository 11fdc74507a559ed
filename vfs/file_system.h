#pragma once

#include <vfs/directory_service.h>
#include <vfs/file_io_service.h>

namespace Orbeln {
class Xml_node;
}

namespace Vfs {

/*
 * One file system with two faces: a pointer to it is a pointer to its
 * Directory_service (the first base); its File_io_service is the second base
 * in the same object. Whichever face the host calls, the same implementation
 * answers. The virtual table of the first base continues with `apply_config`
 * and `type`; the I/O operations stay in the second base's table.
 *
 * A file system is owned by the host that created it through its factory.
 */
class File_system : public Directory_service, public File_io_service {
public:
    File_system() = default;

    File_system(File_system const &) = delete;
    File_system &operator=(File_system const &) = delete;

    /* The default does nothing: a file system keeps what it was given at creation. */
    virtual void apply_config(Orbeln::Xml_node const &) {}

    /* Name of the file-system type. */
    virtual char const *type() = 0;

    /* The host's word: null at construction, never read or changed by the file system. */
    void *host_pointer() const { return _host_pointer; }
    void host_pointer(void *pointer) { _host_pointer = pointer; }

private:
    void *_host_pointer = nullptr;
};

/*
 * How a host disposes of a file system that a factory created from `alloc`:
 * runs its destructor, then gives the memory back where the object starts.
 * Nothing in a file system frees itself.
 */
inline void destroy_file_system(Orbeln::Deallocator &alloc, File_system *fs) {
    void *const memory = dynamic_cast<void *>(fs);
    fs->~File_system();
    operator delete(memory, alloc);
}

} // namespace Vfs
