#pragma once

#include <cstdint>

#include <orbeln/env.h>
#include <signal/signal_handler.h>
#include <util/string.h>
#include <vfs/env.h>
#include <vfs/single_file_system.h>

/*
 * The file system of the plug-in: one data file in the root directory, the
 * event channel between the VFS and the USB library's backend. The file
 * carries no data; reads and writes on it are refused.
 *
 * `open` of the file starts the backend: it binds an I/O signal handler of a
 * new handle to the component's entrypoint, hands the handler's capability to
 * `libusb_orbeln_backend_init` and returns once the backend is ready, logging
 * a line before and after. Each I/O signal then sets the backend's flag and
 * wakes the VFS user; the handle is read-ready exactly while the flag is set.
 * Every successful `open` does all of this again: the file system keeps no
 * record of handles or of initialisations.
 *
 * Everything else (the path rules, stat, the root listing, close and the
 * forwarding of I/O to the handle) comes from Vfs::Single_file_system.
 *
 * Ownership: the host owns the file system; `_env` must outlive it. A handle
 * comes from the allocator passed to `open` and goes back to it in `close`.
 * `open` catches no exception: when one passes, it first undoes what it has
 * built. It blocks its caller for as long as the backend's init takes.
 */
class Libusb_file_system : public Vfs::Single_file_system {
public:
    class Libusb_vfs_handle;

    /* A readable, not writeable data file named `filename`. */
    Libusb_file_system(Vfs::Env &env, Orbeln::Filename const &filename);

    /* Owns nothing that needs releasing. */
    ~Libusb_file_system() override = default;

    /* Directory_service: the mode is not consulted, every mode is treated alike */
    Vfs::Open_result open(char const *path, std::uint32_t mode, Vfs::Vfs_handle **out_handle,
                          Orbeln::Allocator &alloc) override;

    /* File_system: "libusb", whatever the file is named */
    char const *type() override;

private:
    Vfs::Env &_env;
};

/*
 * The handle of the opened file. Its I/O signal handler is bound to its own
 * `_handle` and registered at the entrypoint for the handle's whole life;
 * destroying the handle dissolves it and drops the handle's capability
 * reference, without telling the backend. The component environment and the
 * VFS user are those that `Vfs::Env` gave at `open`, and must outlive it.
 */
class Libusb_file_system::Libusb_vfs_handle final
    : public Vfs::Single_file_system::Single_vfs_handle {
public:
    /* Registers the signal handler: asks `env` for the entrypoint and calls its `manage`. */
    Libusb_vfs_handle(Libusb_file_system &fs, Orbeln::Allocator &alloc, Orbeln::Env &env,
                      Vfs::Vfs_user &vfs_user);

    /* Single_vfs_handle: reads and writes are refused, the count is left as it was */
    Vfs::Read_result read(Orbeln::Byte_range_ptr const &dst, std::uint64_t &out_count) override;
    Vfs::Write_result write(Orbeln::Const_byte_range_ptr const &src,
                            std::uint64_t &out_count) override;

    /* The backend's flag, shared by every handle */
    bool read_ready() const override;
    bool write_ready() const override;

private:
    friend class Libusb_file_system;

    /* Each I/O signal: sets the flag, then wakes the VFS user, so its query sees true. */
    void _handle();

    Orbeln::Env &_env;
    Vfs::Vfs_user &_vfs_user;
    Orbeln::Io_signal_handler<Libusb_vfs_handle, Orbeln::Entrypoint> _io_handler;
};
