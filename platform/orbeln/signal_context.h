#pragma once

#include <orbeln/capability.h>
#include <orbeln/lock.h>

namespace Orbeln {

/*
 * Base of every signal dispatcher. A context is constructed unregistered; the
 * entrypoint's `manage` registers it and `dissolve` withdraws it. The
 * constructor and destructor live in the runtime.
 */
class [[gnu::visibility("default")]] Signal_context {
public:
    /* The entrypoint's record of a registered context; opaque here. */
    struct Registration;

    Signal_context();
    virtual ~Signal_context();

    Signal_context(Signal_context const &) = delete;
    Signal_context &operator=(Signal_context const &) = delete;

private:
    /* Non-null from `manage` until `dissolve`; kept by the entrypoint. */
    Registration *_registration = nullptr;

    Lock _lock{Lock::UNLOCKED};
    Lock _delivery_lock{Lock::UNLOCKED};
    Capability<Signal_context> _cap{};
};

} // namespace Orbeln
