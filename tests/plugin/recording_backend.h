#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <hosted/fault.h>
#include <hosted/log.h>
#include <libusb/backend.h>

/*
 * The USB backend of the plug-in's tests: it records each init (the
 * arguments, the references on the capability it was handed, the log
 * messages printed so far), keeps every capability it was given, and can
 * throw or block until told. One instance, since the backend's entry is a
 * free function; `reset` drops everything it keeps.
 */
struct Recording_backend {
    using Sigh = Orbeln::Capability<Orbeln::Signal_context>;

    /* Set by the test. */
    std::optional<Hosted::Fault> fault;
    Hosted::Log_capture const *capture = nullptr;
    std::vector<std::string> *trace = nullptr;

    /* Recorded by init. */
    unsigned calls = 0;
    Orbeln::Env *env = nullptr;
    Orbeln::Allocator *alloc = nullptr;
    std::size_t references_at_call = 0;
    std::vector<Hosted::Log_message> log_at_call;
    std::vector<Sigh> kept;

    /* Blocking: with `block` set, init waits in the middle until `release`. */
    void block();
    void wait_until_entered();
    void release();

    void reset();

    /* Called by libusb_orbeln_backend_init. */
    void init(Orbeln::Env &env, Orbeln::Allocator &alloc, Sigh sigh);

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _block = false;
    bool _entered = false;
    bool _released = false;
};

Recording_backend &recording_backend();
