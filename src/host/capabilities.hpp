#pragma once
// The process's own capability sets, read and narrowed through capget and
// capset; no libcap.

#include <cstdint>
#include <initializer_list>

#include "common/expected.hpp"

namespace vesk {

// Numbers from linux/capability.h; CAP_PERFMON and CAP_BPF are missing from
// older headers.
inline constexpr int kCapDacReadSearch = 2;
inline constexpr int kCapSysPtrace = 19;
inline constexpr int kCapSysAdmin = 21;
inline constexpr int kCapPerfmon = 38;
inline constexpr int kCapBpf = 39;

struct CapabilitySets {
  std::uint64_t Effective = 0;
  std::uint64_t Permitted = 0;
  std::uint64_t Inheritable = 0;
};

constexpr std::uint64_t capabilityBit(int cap) { return std::uint64_t{1} << cap; }

Expected<CapabilitySets> readCapabilities();
Expected<void> writeCapabilities(const CapabilitySets& sets);

// Keeps `keep` (as far as the process holds them) and gives up every other
// capability for good: effective, permitted, inheritable, ambient, and the
// bounding set where the process may still narrow it, so that no program it
// starts gets them back.
Expected<void> keepOnlyCapabilities(std::uint64_t keep);

}  // namespace vesk
