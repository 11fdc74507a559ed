#pragma once

#include <cstddef>
#include <cstdint>

#include <vfs/file_system.h>

/*
 * What vfs-host hands a plug-in's operations to see what they wrote: out
 * parameters start as the untouched values, and one still equal afterwards
 * was left alone; read buffers are filled with FILL and have GUARD bytes
 * behind the size handed on, so that a byte written past a count shows.
 */
inline constexpr std::uintptr_t UNTOUCHED_ADDRESS = 0x5eed5eed5eed5ee0ull;

template <typename T>
T *untouched() {
    return reinterpret_cast<T *>(UNTOUCHED_ADDRESS);
}

inline Vfs::Vfs_handle *const UNTOUCHED_HANDLE = untouched<Vfs::Vfs_handle>();
inline constexpr std::uint64_t UNTOUCHED_COUNT = 0x5eed5eed5eed5eedull;

inline constexpr unsigned char FILL = 0xa5;
inline constexpr std::size_t GUARD = 64;
