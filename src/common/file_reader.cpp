#include "common/file_reader.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "common/unique_fd.hpp"

namespace vesk {

Expected<void> readFileAt(int dirFd, const char* name, std::string& buffer, std::size_t maxBytes) {
  buffer.clear();
  UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return systemError("open", name, errno);
  if (buffer.capacity() < 4096) buffer.reserve(4096);
  for (;;) {
    std::size_t used = buffer.size();
    std::size_t room = buffer.capacity() - used;
    if (room < 1024) {
      buffer.reserve(buffer.capacity() * 2);
      room = buffer.capacity() - used;
    }
    if (maxBytes != 0 && used + room > maxBytes) room = maxBytes - used;
    // Grow into the spare capacity without value-initialising it twice.
    buffer.resize(used + room);
    ssize_t n = ::read(fd.get(), buffer.data() + used, room);
    if (n < 0) {
      if (errno == EINTR) {
        buffer.resize(used);
        continue;
      }
      int err = errno;
      buffer.resize(used);
      return systemError("read", name, err);
    }
    buffer.resize(used + static_cast<std::size_t>(n));
    if (n == 0) return {};
    if (maxBytes != 0 && buffer.size() >= maxBytes) return {};
  }
}

Expected<std::string> readFile(const std::string& path) {
  std::string buffer;
  if (auto r = readFileAt(AT_FDCWD, path.c_str(), buffer); !r) return r.error();
  return buffer;
}

}  // namespace vesk
