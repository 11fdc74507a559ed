#pragma once

#include <hosted/fault.h>
#include <orbeln/env.h>
#include <vfs/env.h>

#include "host_fixture.h"

/*
 * A throwing point of a fake environment: it counts its calls and, once
 * armed, throws the armed fault at the nth call from then on (1 = the next
 * one), once or, when persistent, at that call and every later one until it
 * is disarmed.
 */
class Call_fault {
public:
    void arm(unsigned n, Hosted::Fault fault, bool persistent) {
        _countdown = n;
        _fault = fault;
        _persistent = persistent;
        _failing = false;
    }

    void disarm() {
        _countdown = 0;
        _failing = false;
    }

    void check() {
        ++_calls;
        if (_failing)
            Hosted::throw_fault(_fault);
        if (_countdown != 0 && --_countdown == 0) {
            _failing = _persistent;
            Hosted::throw_fault(_fault);
        }
    }

    unsigned calls() const { return _calls; }

private:
    unsigned _calls = 0;
    unsigned _countdown = 0;
    bool _persistent = false;
    bool _failing = false;
    Hosted::Fault _fault = Hosted::Fault::OUT_OF_RAM;
};

/* The component environment of `real`, whose `ep` can be made to throw. */
struct Faulty_component_env : Orbeln::Env {
    Orbeln::Env &real;
    Call_fault ep_fault;

    explicit Faulty_component_env(Orbeln::Env &real) : real(real) {}

    Orbeln::Entrypoint &ep() override {
        ep_fault.check();
        return real.ep();
    }
};

/*
 * The VFS environment of `real` (its heap, component and user), whose
 * `alloc`, `vfs_user` and `env` can be made to throw; `env` hands out the
 * faulty component environment. It must outlive every file system created
 * from it.
 */
struct Faulty_vfs_env : Vfs::Env {
    Test_vfs_env &real;
    Faulty_component_env component{real.component};
    Call_fault alloc_fault;
    Call_fault vfs_user_fault;
    Call_fault env_fault;

    explicit Faulty_vfs_env(Test_vfs_env &real) : real(real) {}

    Orbeln::Allocator &alloc() override {
        alloc_fault.check();
        return real.heap;
    }

    Orbeln::Env &env() override {
        env_fault.check();
        return component;
    }

    Vfs::Vfs_user &vfs_user() override {
        vfs_user_fault.check();
        return real.user;
    }
};
