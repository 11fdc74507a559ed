#pragma once

#include <string>

#include <orbeln/log.h>

/* Logs `text` as one message of the component's log at `level`. */
void backend_log(Orbeln::Log::Type level, std::string const &text);

/* Logs `text` as one ERROR message of the component's log. */
inline void backend_log_error(std::string const &text) {
    backend_log(Orbeln::Log::ERROR, text);
}
