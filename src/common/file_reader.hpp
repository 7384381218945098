#pragma once
// The one reader for the kernel's files. /proc and /sys report st_size as 0
// or 4096, so every read loops to end of file instead of trusting the size.
// Readers hand failures back; what a failure means for a figure is the
// caller's decision.

#include <fcntl.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/expected.hpp"
#include "common/unique_fd.hpp"

namespace vesk {

// Opens `name` relative to the directory descriptor `dirFd` (AT_FDCWD for a
// plain path) for reading. Errors read "open NAME: reason", of kind Open.
Expected<UniqueFd> openForReading(int dirFd, const char* name);

// One read() of at most `size` bytes, repeated after EINTR; 0 at end of
// file. Errors read "read NAME: reason".
Expected<std::size_t> readSome(int fd, char* data, std::size_t size, std::string_view name);

// Reads the whole file at `path`. Errors read "open PATH: reason" or
// "read PATH: reason" and carry the errno.
Expected<std::string> readFile(const std::string& path);

// Reads the whole file `name` relative to the directory descriptor `dirFd`
// (AT_FDCWD for a plain path) into `buffer`, reusing its capacity.
// `maxBytes` stops the read early (0: no limit).
Expected<void> readFileAt(int dirFd, const char* name, std::string& buffer, std::size_t maxBytes = 0);

// The bytes before the first line feed (all of them without one); the rest
// of the file is never read.
Expected<std::string> readFirstLine(const std::string& path);

// A busy host's socket tables run to tens of megabytes; line readers take
// them in pieces of this size, never whole.
inline constexpr std::size_t kLinePieceBytes = 64 * 1024;

// Calls `onLine` with every line of the file at `path`, without its line
// feed; a last line without one counts when it is not empty. The file is read
// in pieces of `pieceBytes` through `buffer` (reused; it grows only for a line
// longer than a piece), so memory stays one piece plus the longest line.
// `onLine` may return bool: false ends the reading early, successfully. On a
// read error the lines already passed stand and an unfinished one is dropped.
template <class OnLine>
Expected<void> forEachLine(const std::string& path, std::string& buffer, OnLine&& onLine,
                           std::size_t pieceBytes = kLinePieceBytes) {
  auto fd = openForReading(AT_FDCWD, path.c_str());
  if (!fd) return fd.error();
  if (buffer.size() < pieceBytes) buffer.resize(pieceBytes);
  std::size_t held = 0;  // the unfinished line at the front of the buffer
  auto call = [&onLine](std::string_view line) {
    if constexpr (std::is_same_v<std::invoke_result_t<OnLine&, std::string_view>, bool>) {
      return onLine(line);
    } else {
      onLine(line);
      return true;
    }
  };
  for (;;) {
    if (held == buffer.size()) buffer.resize(buffer.size() * 2);  // a line longer than a piece
    auto n = readSome(fd->get(), buffer.data() + held, buffer.size() - held, path);
    if (!n) return n.error();
    if (*n == 0) break;
    const std::string_view text(buffer.data(), held + *n);
    std::size_t start = 0;
    for (std::size_t eol; (eol = text.find('\n', start)) != std::string_view::npos; start = eol + 1) {
      if (!call(text.substr(start, eol - start))) return {};
    }
    held = text.size() - start;
    if (start != 0) std::memmove(buffer.data(), buffer.data() + start, held);
  }
  if (held > 0) call(std::string_view(buffer.data(), held));
  return {};
}

// Writes all of `data`, going on after short writes and EINTR. Returns 0 or
// the errno of the failed write.
int writeAll(int fd, std::string_view data);

}  // namespace vesk
