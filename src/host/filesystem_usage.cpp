#include "host/filesystem_usage.hpp"

#include <sys/vfs.h>

#include <cerrno>

namespace vesk {

FilesystemUsage usageFromBlocks(std::uint64_t blockSize, std::uint64_t blocks, std::uint64_t freeBlocks,
                                std::uint64_t availableBlocks) {
  FilesystemUsage usage;
  usage.Total = blocks * blockSize;
  usage.Free = availableBlocks * blockSize;
  // Some FUSE and network filesystems report more free blocks than they
  // have; that is nothing used, not a difference wrapped round to 2^64.
  usage.Used = freeBlocks > blocks ? 0 : (blocks - freeBlocks) * blockSize;
  const std::uint64_t base = usage.Used + usage.Free;
  // Divide first: the order shows in the last digits the server receives.
  if (base != 0) usage.UsedPercent = static_cast<double>(usage.Used) / static_cast<double>(base) * 100;
  return usage;
}

Expected<FilesystemUsage> filesystemUsage(const std::string& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return systemError("statfs", path, errno);
  // f_bsize is signed in the kernel's struct; f_frsize is not the unit here.
  return usageFromBlocks(static_cast<std::uint64_t>(static_cast<std::int64_t>(st.f_bsize)), st.f_blocks, st.f_bfree,
                         st.f_bavail);
}

}  // namespace vesk
