#pragma once

#include <orbeln/entrypoint.h>
#include <orbeln/interface.h>

namespace Orbeln {

/* The environment of a component. */
class Env : public Interface {
public:
    /* The component's entrypoint. */
    virtual Entrypoint &ep() = 0;
};

} // namespace Orbeln
