#pragma once

#include <sstream>
#include <string>
#include <vector>

/*
 * Helpers of the tests that run vfs-host as a child under the test's
 * testbed: it inherits the preload and the testbed's environment, so its
 * libusb sees the emulated /sys and /dev and its requests reach the fake
 * devices of the test's process.
 */

inline std::string hex(std::vector<unsigned char> const &bytes) {
    static char const digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

inline std::vector<std::string> lines_of(std::string const &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

/* vfs-host's arguments for the linux backend and `args`. */
inline std::vector<std::string> linux_backend_args(std::vector<std::string> const &args) {
    std::vector<std::string> all{"--backend", "linux"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}
