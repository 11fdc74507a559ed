#pragma once

#include <cstdint>

/* The longest delay, interval, wait or timeout vfs-host takes, in milliseconds: a day. */
inline constexpr std::uint64_t LONGEST_MS = 24ull * 60 * 60 * 1000;

/* How long `wait` and `usb-drain` wait where no timeout is given, in milliseconds. */
inline constexpr std::uint64_t DEFAULT_WAIT_MS = 5000;
