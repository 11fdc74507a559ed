#pragma once

#include <istream>
#include <string>
#include <vector>

#include "session.h"

/*
 * Runs command lines in order. A usage error prints one line naming the
 * source and the line (`SOURCE:LINE: message`) on standard error and stops
 * the run: the result is 2; otherwise 0.
 */
int run_lines(Session &session, std::vector<std::string> const &lines, std::string const &source);

/* The same, for the lines read from `in` as they come. */
int run_stream(Session &session, std::istream &in, std::string const &source);

/*
 * Reads commands typed at a terminal, with a prompt, line editing and
 * history. The entrypoint is served while the prompt waits, so signals are
 * delivered between commands. A usage error prints its message and the
 * prompt goes on. Returns 0 at the end of input.
 */
int run_prompt(Session &session, Hosted::Entrypoint &ep);
