#include "host/socket_owners.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "host/dir_entries.hpp"
#include "host/processes.hpp"

namespace vesk {

namespace {

constexpr std::string_view kSocketPrefix = "socket:[";

// Linking "socket:[" + 20 digits + "]" needs 29 bytes; a longer target is
// not a socket the tables can name.
constexpr std::size_t kLinkBytes = 64;

bool skipsPid(int err) { return err == EACCES || err == EPERM || err == ENOENT; }

}  // namespace

std::optional<std::uint64_t> parseInode(std::string_view text) { return parseDecimal<std::uint64_t>(text); }

Expected<void> forEachSocketOwner(int rootFd, std::span<const std::int32_t> pids, const OnSocketOwner& onOwner) {
  std::vector<char> listing;
  char fdPath[32];
  char target[kLinkBytes];
  for (std::int32_t pid : pids) {
    auto [pidEnd, pidEc] = std::to_chars(fdPath, fdPath + 16, pid);
    (void)pidEc;  // 16 bytes hold any int32
    std::memcpy(pidEnd, "/fd", 4);
    UniqueFd fdDir(::openat(rootFd, fdPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fdDir) {
      if (skipsPid(errno)) continue;
      return systemError("open", fdPath, errno);
    }
    // Permission to read the links is decided per process: once one is
    // refused, every other link of this pid would be refused too, and each
    // refusal costs a full permission check in the kernel.
    bool refused = false;
    auto listed = forEachDirEntry(fdDir.get(), listing, [&](std::string_view name) {
      if (refused) return;
      // d_name is NUL-terminated inside the listing buffer.
      ssize_t n = ::readlinkat(fdDir.get(), name.data(), target, sizeof target);
      if (n < 0 && (errno == EACCES || errno == EPERM)) refused = true;
      if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return;
      std::string_view link(target, static_cast<std::size_t>(n));
      // "socket:[INODE]": the key is what lies between the prefix and the
      // last byte.
      if (link.size() <= kSocketPrefix.size() || !link.starts_with(kSocketPrefix)) return;
      auto inode = parseInode(link.substr(kSocketPrefix.size(), link.size() - kSocketPrefix.size() - 1));
      if (!inode) return;
      auto fd = parseDecimal<std::int32_t>(name);
      if (!fd) return;
      onOwner(*inode, SocketOwner{pid, *fd});
    });
    if (!listed) {
      if (skipsPid(listed.error().Errnum)) continue;
      return systemError("getdents64", fdPath, listed.error().Errnum);
    }
  }
  return {};
}

Expected<SocketOwnerMap> findSocketOwners(int rootFd, std::span<const std::int32_t> pids) {
  SocketOwnerMap owners;
  auto scanned = forEachSocketOwner(
      rootFd, pids, [&owners](std::uint64_t inode, SocketOwner owner) { owners.try_emplace(inode, owner); });
  if (!scanned) return scanned.error();
  return owners;
}

Expected<SocketOwnerMap> findSocketOwners(const std::string& root) {
  UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd) return systemError("open", root, errno);
  auto pids = listPidEntries(rootFd.get());
  if (!pids) return pids.error();
  return findSocketOwners(rootFd.get(), *pids);
}

}  // namespace vesk
