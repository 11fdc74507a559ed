#pragma once

#include <optional>
#include <string>
#include <vector>

#include <hosted/entrypoint.h>
#include <hosted/fault.h>
#include <libusb/backend.h>
#include <orbeln/env.h>
#include <vfs/env.h>

/* Counts wake-ups and notes the backend's flag as each wake-up saw it. */
struct Recording_user : Vfs::Vfs_user {
    unsigned wake_ups = 0;
    std::vector<bool> flag_at_wake_up;

    void wake_up() override {
        wake_ups++;
        flag_at_wake_up.push_back(libusb_orbeln_backend_signaling);
    }
};

/* A component environment over a hosted entrypoint; `ep` is traced and can throw. */
struct Fake_env : Orbeln::Env {
    Hosted::Entrypoint entrypoint;
    std::vector<std::string> &trace;
    std::optional<Hosted::Fault> fail_ep;

    explicit Fake_env(std::vector<std::string> &trace) : trace(trace) {}

    Orbeln::Entrypoint &ep() override {
        trace.push_back("ep");
        if (fail_ep)
            Hosted::throw_fault(*fail_ep);
        return entrypoint;
    }
};

/* The host's VFS environment; `env` and `vfs_user` are traced and can throw. */
struct Fake_vfs_env : Vfs::Env {
    Orbeln::Allocator &allocator;
    Fake_env &component;
    Vfs::Vfs_user *user;
    std::vector<std::string> &trace;
    std::optional<Hosted::Fault> fail_env;
    std::optional<Hosted::Fault> fail_vfs_user;

    Fake_vfs_env(Orbeln::Allocator &allocator, Fake_env &component, Vfs::Vfs_user &user,
                 std::vector<std::string> &trace)
        : allocator(allocator), component(component), user(&user), trace(trace) {}

    Orbeln::Allocator &alloc() override {
        trace.push_back("alloc");
        return allocator;
    }

    Orbeln::Env &env() override {
        trace.push_back("env");
        if (fail_env)
            Hosted::throw_fault(*fail_env);
        return component;
    }

    Vfs::Vfs_user &vfs_user() override {
        trace.push_back("vfs_user");
        if (fail_vfs_user)
            Hosted::throw_fault(*fail_vfs_user);
        return *user;
    }
};
