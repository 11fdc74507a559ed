#pragma once

#include <stdexcept>
#include <string>

/*
 * `usb-event` in a mount's control file, where the backend raised nothing:
 * nothing of the line ran, and the writer is told so, as a refused line is.
 * Its text is why (`no device plugged yet`).
 */
class Nothing_raised : public std::runtime_error {
public:
    explicit Nothing_raised(std::string const &why) : std::runtime_error(why) {}
};
