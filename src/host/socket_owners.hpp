#pragma once
// Which process holds each socket: every /proc/PID/fd link that reads
// "socket:[INODE]", scanned in the order ROOT lists the pids.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/expected.hpp"

namespace vesk {

struct SocketOwner {
  std::int32_t Pid = 0;
  std::int32_t Fd = 0;
};

// Socket inode to its first owner: the first pid in listing order holding
// it, through the first descriptor of that pid's listing. Later owners never
// reach a report, so they are not kept.
using SocketOwnerMap = std::unordered_map<std::uint64_t, SocketOwner>;

// An inode as the kernel prints it: plain decimal digits that fit 64 bits.
// Anything else never matches an owner.
std::optional<std::uint64_t> parseInode(std::string_view text);

// Each descriptor that refers to a socket, as (inode, owner), in scan order:
// pids as given, each one's descriptors in listing order.
using OnSocketOwner = std::function<void(std::uint64_t inode, SocketOwner owner)>;

// Scans ROOT/PID/fd for each of `pids` (ROOT's listing, in its order)
// relative to `rootFd`, the open ROOT, handing every socket descriptor to
// onOwner. A descriptor directory that is gone or not permitted (EACCES,
// EPERM, ENOENT) skips its pid; any other error fails the scan.
Expected<void> forEachSocketOwner(int rootFd, std::span<const std::int32_t> pids, const OnSocketOwner& onOwner);

// Scans ROOT/PID/fd for each of `pids` (ROOT's listing, in its order)
// relative to `rootFd`, the open ROOT. A descriptor directory that is gone
// or not permitted (EACCES, EPERM, ENOENT) skips its pid; any other error
// fails the scan.
Expected<SocketOwnerMap> findSocketOwners(int rootFd, std::span<const std::int32_t> pids);

// Lists `root` itself, then scans as above.
Expected<SocketOwnerMap> findSocketOwners(const std::string& root);

}  // namespace vesk
