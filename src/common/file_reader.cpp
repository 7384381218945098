#include "common/file_reader.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "common/unique_fd.hpp"

namespace vesk {

// The string's size runs at most one window ahead of the bytes read, so each
// byte is zero-filled once: /proc's tables answer about a page per read(),
// and filling all spare capacity before every read made a table of a few
// megabytes cost gigabytes of memset.
constexpr std::size_t kReadWindow = 64 * 1024;

Expected<void> readFileAt(int dirFd, const char* name, std::string& buffer, std::size_t maxBytes) {
  buffer.clear();
  UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return systemError("open", name, errno);
  std::size_t used = 0;
  for (;;) {
    if (maxBytes != 0 && used >= maxBytes) break;
    if (buffer.size() - used < 1024) {
      std::size_t want = used + kReadWindow;
      if (maxBytes != 0 && want > maxBytes) want = maxBytes;
      buffer.resize(want);  // capacity grows geometrically
    }
    ssize_t n = ::read(fd.get(), buffer.data() + used, buffer.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      buffer.resize(used);
      return systemError("read", name, err);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  buffer.resize(used);
  return {};
}

Expected<std::string> readFile(const std::string& path) {
  std::string buffer;
  if (auto r = readFileAt(AT_FDCWD, path.c_str(), buffer); !r) return r.error();
  return buffer;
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
