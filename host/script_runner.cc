/*
 * Feeds command lines to a session one at a time, splitting each into words first. A usage error
 * ends the run with a message, while other exceptions pass through to the caller.
 */
#include "script_runner.h"

#include <iostream>

#include "command_words.h"
#include "usage_error.h"

namespace {

/* Runs one line; false after a usage error, which it reports. */
bool run_line(Session &session, std::string const &line, std::string const &where) {
    try {
        session.execute(split_command_words(line));
        return true;
    } catch (Usage_error const &e) {
        // Flushed first so that output already written to std::cout comes out ahead of the
        // message.
        std::cout.flush();
        std::cerr << "vfs-host: " << where << ": " << e.what() << std::endl;
        return false;
    }
}

} // namespace

int run_lines(Session &session, std::vector<std::string> const &lines, std::string const &source) {
    // Numbers count from 1: a failure in lines[0] of source "a" is reported as a:1.
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (!run_line(session, lines[i], source + ":" + std::to_string(i + 1)))
            return 2;
    return 0;
}

int run_stream(Session &session, std::istream &in, std::string const &source) {
    std::string line;
    for (unsigned long number = 1; std::getline(in, line); ++number)
        if (!run_line(session, line, source + ":" + std::to_string(number)))
            return 2;
    return 0;
}
