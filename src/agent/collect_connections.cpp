#include "agent/collect_connections.hpp"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "agent/build_config.hpp"
#include "common/host_path.hpp"
#include "common/logger.hpp"
#include "common/time_limited_worker.hpp"
#include "common/unique_fd.hpp"
#include "host/processes.hpp"
#include "host/socket_owners.hpp"
#include "host/socket_table.hpp"

namespace vesk {

namespace {

std::atomic<int> liveConnectionWorkers{0};

// One listing of ROOT serves both the owner scan (in listing order) and the
// process list (sorted and checked for existence).
Result gatherConnections() {
  Result result;
  const std::string root = procRoot();
  UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd) return result;
  auto listed = listPidEntries(rootFd.get());
  if (!listed) return result;

  if (auto owners = findSocketOwners(rootFd.get(), *listed)) {
    if (auto entries = readSocketTables(root, *owners)) {
      auto reported = [](const SocketEntry& e) { return e.Status == "ESTABLISHED" || e.Status == "LISTEN"; };
      const auto count = static_cast<std::size_t>(std::count_if(entries->begin(), entries->end(), reported));
      for (SocketEntry& entry : *entries) {
        if (!reported(entry)) continue;
        if (!result.Conns) {
          result.Conns.emplace();
          result.Conns->reserve(count);
        }
        result.Conns->push_back(Connection{std::move(entry.LocalIP), entry.LocalPort, std::move(entry.RemoteIP),
                                           entry.RemotePort, std::string(entry.Status), entry.Pid});
      }
    }
  }

  std::string buffer;
  for (std::int32_t pid : listProcesses(root, std::move(*listed))) {
    result.Procs.emplace_hint(result.Procs.end(), pid, readProcessName(pid, buffer));
  }
  return result;
}

}  // namespace

Result collectConnections() {
  auto outcome = runWithTimeLimit<Result>(liveConnectionWorkers, kConnectionsTimeLimit, gatherConnections);
  switch (outcome.outcome) {
    case WorkerOutcome::Done:
      return std::move(*outcome.value);
    case WorkerOutcome::TimedOut:
      logLine("Network collection timed out");
      return Result{std::vector<Connection>{}, {}};
    case WorkerOutcome::Failed:
      break;
  }
  return Result{};
}

}  // namespace vesk
