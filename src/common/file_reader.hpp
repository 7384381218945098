#pragma once
// The one reader for the kernel's files. /proc and /sys report st_size as 0
// or 4096, so every read loops to end of file instead of trusting the size.

#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace vesk {

// Reads the whole file at `path`. Errors read "open PATH: reason" or
// "read PATH: reason" and carry the errno.
Expected<std::string> readFile(const std::string& path);

// Reads the whole file `name` relative to the directory descriptor `dirFd`
// (AT_FDCWD for a plain path) into `buffer`, reusing its capacity.
// `maxBytes` stops the read early (0: no limit).
Expected<void> readFileAt(int dirFd, const char* name, std::string& buffer, std::size_t maxBytes = 0);

// Writes all of `data`, going on after short writes and EINTR. Returns 0 or
// the errno of the failed write.
int writeAll(int fd, std::string_view data);

}  // namespace vesk
