#pragma once
// Memory used share from HOST_PROC/meminfo.

#include <cstdint>
#include <string_view>

#include "common/expected.hpp"

namespace vesk {

// Byte counts from meminfo and the figures made from them.
struct MemoryStats {
  std::uint64_t Total = 0;
  std::uint64_t Free = 0;
  std::uint64_t Buffers = 0;
  std::uint64_t Cached = 0;  // page cache plus reclaimable slab
  std::uint64_t SReclaimable = 0;
  std::uint64_t Used = 0;
  double UsedPercent = 0;
};

// The record for the text of a meminfo file. Fails when a key we know
// carries anything but an unsigned decimal (an optional " kB" aside).
// Used and UsedPercent are 0 when Total is 0 or smaller than what is free.
Expected<MemoryStats> parseMemoryStats(std::string_view text);

// Reads hostProcPath("meminfo"), resolved on every call. Fails (kind Open)
// when the file cannot be opened; a read error after the open only ends the
// lines early.
Expected<MemoryStats> readMemoryStats();

}  // namespace vesk
