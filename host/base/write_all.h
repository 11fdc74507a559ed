#pragma once

#include <string_view>

/*
 * Writes `bytes` whole to `fd`, going on after short writes and EINTR;
 * 0, or the errno of the write that failed (EIO for one that wrote nothing).
 */
int write_all(int fd, std::string_view bytes);
