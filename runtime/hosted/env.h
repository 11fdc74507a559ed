#pragma once

#include <hosted/entrypoint.h>
#include <orbeln/env.h>

namespace Hosted {

/* The environment of a hosted component: it holds the entrypoint. */
class Env : public Orbeln::Env {
public:
    /* Orbeln::Env */
    Orbeln::Entrypoint &ep() override { return _ep; }

    Entrypoint &entrypoint() { return _ep; }

private:
    Entrypoint _ep;
};

} // namespace Hosted
