#pragma once
// Space figures of the filesystem that holds a path (statfs).

#include <cstdint>
#include <string>

#include "common/expected.hpp"

namespace vesk {

struct FilesystemUsage {
  std::uint64_t Total = 0;  // bytes
  std::uint64_t Free = 0;   // bytes available to unprivileged users
  std::uint64_t Used = 0;   // bytes
  double UsedPercent = 0;   // of used + free: blocks reserved for root count in neither
};

// From the statfs counts; products and sums wrap modulo 2^64 as the server
// has always received them. More free blocks than blocks count as none used.
FilesystemUsage usageFromBlocks(std::uint64_t blockSize, std::uint64_t blocks, std::uint64_t freeBlocks,
                                std::uint64_t availableBlocks);

Expected<FilesystemUsage> filesystemUsage(const std::string& path);

}  // namespace vesk
