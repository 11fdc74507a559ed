#include <backend_log.h>
#include <orbeln/log.h>

void backend_log_error(std::string const &text) {
    Orbeln::Log &log = Orbeln::Log::log();
    log._acquire(Orbeln::Log::ERROR);
    Orbeln::print(log.output(), text.c_str());
    log._release();
}
