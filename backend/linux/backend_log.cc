/*
 * Writes one message to the component's log, between acquire and release.
 */
#include <backend_log.h>

void backend_log(Orbeln::Log::Type level, std::string const &text) {
    Orbeln::Log &log = Orbeln::Log::log();
    log._acquire(level);
    Orbeln::print(log.output(), text.c_str());
    log._release();
}
