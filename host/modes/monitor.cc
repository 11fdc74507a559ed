#include "modes/monitor.h"

#include <cstdio>
#include <ctime>
#include <iostream>

#include <vfs/dirent.h>

#include "cli/stop_signals.h"
#include "commands/exception_name.h"
#include "commands/result_names.h"
#include "commands/usb_commands.h"

namespace {

/* "[12345.678901] ", as udevadm monitor stamps its lines. */
std::ostream &line(std::ostream &out) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char stamp[40];
    std::snprintf(stamp, sizeof(stamp), "[%lld.%06ld] ", static_cast<long long>(now.tv_sec),
                  now.tv_nsec / 1000);
    return out << stamp;
}

/* The path of the one file in the root of `fs`; empty where it lists none. */
std::string file_path(Vfs::File_system &fs, Orbeln::Allocator &alloc) {
    Vfs::Vfs_handle *dir = nullptr;
    if (fs.opendir("/", false, &dir, alloc) != Vfs::OPENDIR_OK)
        return "";
    Vfs::Dirent d{};
    std::uint64_t count = 0;
    Vfs::Read_result const r =
        fs.complete_read(dir, {reinterpret_cast<char *>(&d), sizeof(d)}, count);
    fs.close(dir);
    if (r != Vfs::READ_OK || d.type == Vfs::DIRENT_END)
        return "";
    return "/" + std::string(d.name_text());
}

void print_hotplug(Usb_device_access *usb, std::ostream &out) {
    if (!usb)
        return;
    for (Usb_hotplug const &h : usb->take_hotplug())
        line(out) << (h.arrived ? "arrived " : "left ") << device_text(h.device) << '\n';
}

} // namespace

int run_monitor(Host_env &env, Mounts const &mounts, Backend_control &backend, std::ostream &out) {
    Vfs::File_system &fs = *mounts.all()[0].fs;
    std::string const path = file_path(fs, env.heap());
    /* Before the open, whose backend starts threads: they inherit the blocked signals. */
    Stop_signals stop(env.entrypoint());
    Vfs::Vfs_handle *handle = nullptr;
    Vfs::Open_result opened = Vfs::OPEN_ERR_NO_ENTRY;
    std::string thrown; /* what left the open instead of a result */
    try {
        /* The open waits until the device is plugged; a signal ends that wait. */
        stop.interrupting(true);
        if (!path.empty())
            opened = fs.open(path.c_str(), 0, &handle, env.heap());
        stop.interrupting(false);
    } catch (Stop_signals::Stopped const &) {
        line(out) << "stopped before the device was plugged" << std::endl;
        return 0;
    } catch (...) {
        /* As from any plug-in operation: the backend cannot start, a quota is exhausted. */
        thrown = "exception " + exception_name(std::current_exception());
    }
    if (opened != Vfs::OPEN_OK) {
        std::cerr << "vfs-host: monitor: cannot open the file of fs0: "
                  << (thrown.empty() ? name_of(opened) : thrown) << std::endl;
        return 1;
    }
    Usb_device_access *const usb = backend.usb();
    line(out) << "opened " << path << " until SIGINT, SIGTERM or SIGHUP" << std::endl;
    while (!stop.requested()) {
        print_hotplug(usb, out);
        if (fs.read_ready(*handle)) {
            line(out) << "ready\n";
            backend.handle_events();
            print_hotplug(usb, out);
            if (usb)
                for (Usb_completion const &c : usb->take_completions())
                    line(out) << completion_text(c) << '\n';
            line(out) << "handled\n";
        }
        out.flush();
        env.entrypoint().wait_and_dispatch(std::chrono::milliseconds(1000));
    }
    line(out) << "stopped" << std::endl;
    fs.close(handle);
    return 0;
}
