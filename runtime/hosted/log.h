#pragma once

#include <string>
#include <vector>

#include <orbeln/log.h>

namespace Hosted {

struct Log_sink;

/* One message as the log received it. */
struct Log_message {
    Orbeln::Log::Type type;
    std::string text;

    bool operator==(Log_message const &) const = default;
};

/*
 * While a capture lives, the log's messages go to it instead of standard
 * error. Captures do not nest.
 */
class Log_capture {
public:
    Log_capture();
    ~Log_capture();

    Log_capture(Log_capture const &) = delete;
    Log_capture &operator=(Log_capture const &) = delete;

    /* The messages received since construction, oldest first. */
    std::vector<Log_message> messages() const;

private:
    friend struct Log_sink;

    /* Guarded by the log's sink mutex. */
    std::vector<Log_message> _messages;
};

/*
 * While quiet, the log leaves out messages below the warning level (those of
 * level LOG); errors still pass. For hosts' --quiet. Any thread.
 */
void quiet_log(bool quiet);

} // namespace Hosted
