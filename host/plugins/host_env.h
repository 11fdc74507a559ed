#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include <hosted/env.h>
#include <hosted/heap.h>
#include <vfs/env.h>

/*
 * The VFS user of vfs-host: it counts its wake-ups and calls the hook a
 * mode installed (the mount mode notifies waiting polls from it).
 */
class Host_vfs_user : public Vfs::Vfs_user {
public:
    /* Vfs::Vfs_user */
    void wake_up() override {
        ++_wake_ups;
        _last_wake_up = std::chrono::steady_clock::now();
        if (_hook)
            _hook();
    }

    unsigned long wake_ups() const { return _wake_ups; }

    /* When the last wake-up came; the steady clock's epoch before the first. */
    std::chrono::steady_clock::time_point last_wake_up() const { return _last_wake_up; }

    /* Called after each wake-up, on the entrypoint's thread; an empty one removes it. */
    void on_wake_up(std::function<void()> hook) { _hook = std::move(hook); }

private:
    unsigned long _wake_ups = 0;
    std::chrono::steady_clock::time_point _last_wake_up;
    std::function<void()> _hook;
};

/*
 * What vfs-host hands its file systems: one heap for the file systems and
 * every handle, the component environment and the VFS user.
 */
class Host_env : public Vfs::Env {
public:
    /* Vfs::Env */
    Orbeln::Allocator &alloc() override { return _heap; }
    Orbeln::Env &env() override { return _env; }
    Vfs::Vfs_user &vfs_user() override { return _user; }

    Hosted::Heap &heap() { return _heap; }
    Hosted::Entrypoint &entrypoint() { return _env.entrypoint(); }
    Host_vfs_user const &user() const { return _user; }
    Host_vfs_user &user() { return _user; }

private:
    Hosted::Heap _heap;
    Hosted::Env _env;
    Host_vfs_user _user;
};
