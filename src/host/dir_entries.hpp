#pragma once
// Directory listing straight from getdents64 into a buffer the caller reuses:
// the owner scan lists one descriptor directory per process every cycle, and
// opendir/readdir would allocate a DIR for each.

#include <dirent.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "common/expected.hpp"

namespace vesk {

// Calls onEntry(name) for every entry of the open directory `dirFd` in the
// filesystem's listing order, without "." and "..".
template <class OnEntry>
Expected<void> forEachDirEntry(int dirFd, std::vector<char>& buffer, OnEntry&& onEntry) {
  constexpr std::size_t kListingBytes = 32 * 1024;
  if (buffer.size() < kListingBytes) buffer.resize(kListingBytes);
  for (;;) {
    ssize_t n = ::getdents64(dirFd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("getdents64", "", errno);
    }
    if (n == 0) return {};
    for (ssize_t off = 0; off < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer.data() + off);
      off += entry->d_reclen;
      std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      onEntry(name);
    }
  }
}

}  // namespace vesk
