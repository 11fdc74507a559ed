#pragma once

#include <hosted/entrypoint.h>

/*
 * Serves the entrypoint (signals, and the descriptors it watches) until `fd`
 * is readable, so one thread waits for input and serves the component. What
 * a handler throws passes; `fd` is no longer watched afterwards either way.
 */
void serve_until_readable(Hosted::Entrypoint &ep, int fd);
