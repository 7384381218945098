#include "host/capabilities.hpp"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace vesk {

namespace {

constexpr int kCapSetpcap = 8;
// Above any capability a kernel has today; PR_CAPBSET_DROP of an unknown one
// fails with EINVAL and ends the loop.
constexpr int kLastCapabilityBound = 63;

}  // namespace

Expected<CapabilitySets> readCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return systemError("capget", "self", errno);
  auto join = [](std::uint32_t low, std::uint32_t high) { return std::uint64_t{high} << 32 | low; };
  return CapabilitySets{join(data[0].effective, data[1].effective), join(data[0].permitted, data[1].permitted),
                        join(data[0].inheritable, data[1].inheritable)};
}

Expected<void> writeCapabilities(const CapabilitySets& sets) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  data[0].effective = static_cast<std::uint32_t>(sets.Effective);
  data[1].effective = static_cast<std::uint32_t>(sets.Effective >> 32);
  data[0].permitted = static_cast<std::uint32_t>(sets.Permitted);
  data[1].permitted = static_cast<std::uint32_t>(sets.Permitted >> 32);
  data[0].inheritable = static_cast<std::uint32_t>(sets.Inheritable);
  data[1].inheritable = static_cast<std::uint32_t>(sets.Inheritable >> 32);
  if (::syscall(SYS_capset, &header, data) != 0) return systemError("capset", "self", errno);
  return {};
}

Expected<void> keepOnlyCapabilities(std::uint64_t keep) {
  auto held = readCapabilities();
  if (!held) return held.error();
  // Narrowing the bounding set needs CAP_SETPCAP, which the service's unit
  // does not give; there NoNewPrivileges stops a started program from
  // regaining what is dropped here.
  if (held->Permitted & capabilityBit(kCapSetpcap)) {
    // Raised for the drop alone: a caller may have lowered it already.
    auto raised = writeCapabilities({held->Effective | capabilityBit(kCapSetpcap), held->Permitted, held->Inheritable});
    if (!raised) return raised;
    for (int cap = 0; cap <= kLastCapabilityBound; ++cap) {
      if (keep & capabilityBit(cap)) continue;
      if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno == EINVAL) break;
    }
  }
  (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  const CapabilitySets narrowed{held->Effective & keep, held->Permitted & keep, 0};
  return writeCapabilities(narrowed);
}

}  // namespace vesk
