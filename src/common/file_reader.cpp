#include "common/file_reader.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

namespace vesk {

// The string's size runs at most one window ahead of the bytes read, so each
// byte is zero-filled once: /proc's tables answer about a page per read(),
// and filling all spare capacity before every read made a table of a few
// megabytes cost gigabytes of memset.
constexpr std::size_t kReadWindow = 64 * 1024;

Expected<UniqueFd> openForReading(int dirFd, const char* name) {
  UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return systemError("open", name, errno);
  return fd;
}

Expected<std::size_t> readSome(int fd, char* data, std::size_t size, std::string_view name) {
  for (;;) {
    const ssize_t n = ::read(fd, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return systemError("read", name, errno);
  }
}

Expected<void> readFileAt(int dirFd, const char* name, std::string& buffer, std::size_t maxBytes) {
  buffer.clear();
  auto fd = openForReading(dirFd, name);
  if (!fd) return fd.error();
  std::size_t used = 0;
  for (;;) {
    if (maxBytes != 0 && used >= maxBytes) break;
    if (buffer.size() - used < 1024) {
      std::size_t want = used + kReadWindow;
      if (maxBytes != 0 && want > maxBytes) want = maxBytes;
      buffer.resize(want);  // capacity grows geometrically
    }
    auto n = readSome(fd->get(), buffer.data() + used, buffer.size() - used, name);
    if (!n) {
      buffer.resize(used);
      return n.error();
    }
    if (*n == 0) break;
    used += *n;
  }
  buffer.resize(used);
  return {};
}

Expected<std::string> readFile(const std::string& path) {
  std::string buffer;
  if (auto r = readFileAt(AT_FDCWD, path.c_str(), buffer); !r) return r.error();
  return buffer;
}

Expected<std::string> readFirstLine(const std::string& path) {
  auto fd = openForReading(AT_FDCWD, path.c_str());
  if (!fd) return fd.error();
  std::string line;
  char piece[512];
  for (;;) {
    auto n = readSome(fd->get(), piece, sizeof piece, path);
    if (!n) return n.error();
    if (*n == 0) return line;
    const std::string_view chunk(piece, *n);
    const std::size_t newline = chunk.find('\n');
    line.append(chunk.substr(0, newline));
    if (newline != std::string_view::npos) return line;
  }
}

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace vesk
