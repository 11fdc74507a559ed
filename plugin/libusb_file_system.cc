#include <new>

#include <libusb/backend.h>
#include <orbeln/log.h>
#include <plugin/libusb_file_system.h>

namespace {

/* One message at level LOG. */
void log_line(char const *text) {
    Orbeln::log_message(Orbeln::Log::LOG, text);
}

/* Storage from `operator new(size_t, Allocator &)` goes back through its deallocator. */
void free_storage(void *storage, Orbeln::Allocator &alloc) {
    operator delete(storage, static_cast<Orbeln::Deallocator &>(alloc));
}

} // namespace

Libusb_file_system::Libusb_file_system(Vfs::Env &env, Orbeln::Filename const &filename)
    : Single_file_system(Vfs::DATA_FILE, Vfs::Node_rwx{true, false, false}, filename), _env(env) {}

Vfs::Open_result Libusb_file_system::open(char const *path, std::uint32_t,
                                          Vfs::Vfs_handle **out_handle, Orbeln::Allocator &alloc) {
    if (!_is_file_path(path))
        return Vfs::OPEN_ERR_NO_ENTRY;

    void *storage = operator new(sizeof(Libusb_vfs_handle), alloc);

    /* Until the handle is constructed, only its storage needs undoing. */
    Libusb_vfs_handle *handle = nullptr;
    try {
        Vfs::Vfs_user &vfs_user = _env.vfs_user();
        Orbeln::Env &env = _env.env();
        handle = new (storage) Libusb_vfs_handle(*this, alloc, env, vfs_user);
    } catch (...) {
        free_storage(storage, alloc);
        throw;
    }

    /* From here on the handle, with its registered signal handler, is undone in full. */
    try {
        log_line("libusb: waiting until device is plugged...");
        /* The argument is a copy of the handler's capability, one more reference that the
         * backend may keep; the copy itself is released when the call returns or throws. */
        libusb_orbeln_backend_init(handle->_env, alloc, handle->_io_handler);
        log_line("libusb: device is plugged");
    } catch (...) {
        handle->~Libusb_vfs_handle();
        free_storage(storage, alloc);
        throw;
    }

    *out_handle = handle;
    return Vfs::OPEN_OK;
}

char const *Libusb_file_system::type() {
    return "libusb";
}

Libusb_file_system::Libusb_vfs_handle::Libusb_vfs_handle(Libusb_file_system &fs,
                                                         Orbeln::Allocator &alloc, Orbeln::Env &env,
                                                         Vfs::Vfs_user &vfs_user)
    : Single_vfs_handle(fs, fs, alloc), _env(env), _vfs_user(vfs_user),
      _io_handler(_env.ep(), *this, &Libusb_vfs_handle::_handle) {}

Vfs::Read_result Libusb_file_system::Libusb_vfs_handle::read(Orbeln::Byte_range_ptr const &,
                                                             std::uint64_t &) {
    return Vfs::READ_ERR_UNSUPPORTED;
}

Vfs::Write_result Libusb_file_system::Libusb_vfs_handle::write(Orbeln::Const_byte_range_ptr const &,
                                                               std::uint64_t &) {
    return Vfs::WRITE_ERR_UNSUPPORTED;
}

bool Libusb_file_system::Libusb_vfs_handle::read_ready() const {
    return libusb_orbeln_backend_signaling;
}

bool Libusb_file_system::Libusb_vfs_handle::write_ready() const {
    return true;
}

void Libusb_file_system::Libusb_vfs_handle::_handle() {
    libusb_orbeln_backend_signaling = true;
    _vfs_user.wake_up();
}
