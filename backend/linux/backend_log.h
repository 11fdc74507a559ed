#pragma once

#include <string>

/* Logs `text` as one ERROR message of the component's log. */
void backend_log_error(std::string const &text);
