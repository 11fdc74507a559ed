#pragma once

#include <orbeln/output.h>

namespace Orbeln {

/*
 * The component's log. One message is one sequence:
 *
 *   Log &log = Log::log();
 *   log._acquire(Log::LOG);
 *   print(log.output(), "text without line end");
 *   log._release();
 *
 * The runtime holds the one instance and ends each message with a line end.
 */
class [[gnu::visibility("default")]] Log {
public:
    enum Type { LOG = 0, ERROR = 2 };

    static Log &log();

    /* Opens a message of the given level; blocks other writers until `_release`. */
    void _acquire(Type type);

    /* Closes the message opened by `_acquire`. */
    void _release();

    /* Where the text of the open message goes. */
    Output &output();

private:
    Log() = default;
    friend struct Log_access;
};

/* One message of one text, as the sequence above; `_acquire` may throw. */
inline void log_message(Log::Type type, char const *text) {
    Log &log = Log::log();
    log._acquire(type);
    print(log.output(), text);
    log._release();
}

} // namespace Orbeln
