/*
 * Gathers space figures for the mounted filesystems on a time-limited worker. gatherDiskUsage
 * lists the partitions and asks filesystemUsage about each kept entry. collectDisk maps the
 * worker's outcome onto the optional list.
 */
#include "agent/collect_disk.hpp"

#include <atomic>
#include <chrono>

#include "agent/build_config.hpp"
#include "common/time_limited_worker.hpp"
#include "host/filesystem_usage.hpp"
#include "host/mounts.hpp"

namespace vesk {
namespace {

// Workers still alive, the current one included; a stalled statfs or mount
// table read keeps its worker for good.
std::atomic<int> liveDiskWorkers{0};

std::optional<std::vector<DiskUsage>> gatherDiskUsage() {
  auto partitions = listPartitions();
  if (!partitions) return std::nullopt;
  std::optional<std::vector<DiskUsage>> usages;
  for (MountEntry& entry : *partitions) {
    // Substring tests: any device containing "loop" is skipped, and so is a mount point such as
    // /var/snapshots.
    if (entry.Device.find("loop") != std::string::npos) continue;
    if (entry.MountPoint.find("snap") != std::string::npos) continue;
    auto usage = filesystemUsage(entry.MountPath);
    if (!usage) continue;
    // The list is created only at the first figure, so when every entry is skipped or unreadable
    // the result is nullopt, as for a failed listing.
    if (!usages) usages.emplace();
    usages->push_back(
        DiskUsage{std::move(entry.MountPoint), std::move(entry.Device), usage->Total, usage->Used, usage->UsedPercent});
  }
  return usages;
}

}  // namespace

std::optional<std::vector<DiskUsage>> collectDisk() {
  auto result =
      runWithTimeLimit<std::optional<std::vector<DiskUsage>>>(liveDiskWorkers, kDiskTimeLimit, gatherDiskUsage);
  switch (result.Outcome) {
    case WorkerOutcome::Done:
      return std::move(*result.Value);
    case WorkerOutcome::TimedOut:
      // A timeout gives an empty list; a failed worker falls through to nullopt.
      return std::vector<DiskUsage>{};
    case WorkerOutcome::Failed:
      break;
  }
  return std::nullopt;
}

}  // namespace vesk
