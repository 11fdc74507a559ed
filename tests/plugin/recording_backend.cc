/*
 * Routes the free-function backend entry into one shared recorder, which stores what it was
 * handed, then optionally blocks, then optionally throws.
 */
#include <hosted/capabilities.h>

#include "recording_backend.h"

bool libusb_orbeln_backend_signaling = false;

void libusb_orbeln_backend_init(Orbeln::Env &env, Orbeln::Allocator &alloc,
                                Orbeln::Capability<Orbeln::Signal_context> sigh) {
    recording_backend().init(env, alloc, static_cast<Recording_backend::Sigh &&>(sigh));
}

Recording_backend &recording_backend() {
    static Recording_backend backend;
    return backend;
}

void Recording_backend::init(Orbeln::Env &e, Orbeln::Allocator &a, Sigh sigh) {
    calls++;
    env = &e;
    alloc = &a;
    // Counted before the move into `kept`, while the parameter still holds its own reference.
    references_at_call = Hosted::references(sigh);
    if (capture)
        log_at_call = capture->messages();
    if (trace)
        trace->push_back("init");
    kept.push_back(static_cast<Sigh &&>(sigh));

    {
        // The records above are written before `_entered` is set under the mutex, so a thread
        // returning from `wait_until_entered` can read them. `_released` stays set until `reset`,
        // so a release that comes first lets init pass straight through.
        std::unique_lock<std::mutex> lock(_mutex);
        if (_block) {
            _entered = true;
            _changed.notify_all();
            _changed.wait(lock, [this] { return _released; });
        }
    }
    // Thrown last, with the mutex free: a failing init is still counted and its capability stays
    // in `kept`.
    if (fault)
        Hosted::throw_fault(*fault);
}

void Recording_backend::block() {
    std::lock_guard<std::mutex> guard(_mutex);
    _block = true;
}

void Recording_backend::wait_until_entered() {
    std::unique_lock<std::mutex> lock(_mutex);
    _changed.wait(lock, [this] { return _entered; });
}

void Recording_backend::release() {
    std::lock_guard<std::mutex> guard(_mutex);
    _released = true;
    _changed.notify_all();
}

void Recording_backend::reset() {
    fault.reset();
    capture = nullptr;
    trace = nullptr;
    calls = 0;
    env = nullptr;
    alloc = nullptr;
    references_at_call = 0;
    log_at_call.clear();
    kept.clear();
    // Call only when no init is blocked: clearing `_released` before the waiter rechecks it would
    // leave it waiting.
    std::lock_guard<std::mutex> guard(_mutex);
    _block = _entered = _released = false;
}
