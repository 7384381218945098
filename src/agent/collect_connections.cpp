#include "agent/collect_connections.hpp"

#include <fcntl.h>

#include <atomic>
#include <chrono>

#include "agent/build_config.hpp"
#include "common/heap.hpp"
#include "common/logger.hpp"
#include "common/time_limited_worker.hpp"
#include "common/unique_fd.hpp"
#include "host/host_path.hpp"
#include "host/processes.hpp"
#include "host/socket_owners.hpp"
#include "host/socket_table.hpp"

namespace vesk {

namespace {

std::atomic<int> liveConnectionWorkers{0};

// One listing of ROOT serves both the owner scan (in listing order) and the
// process list (sorted and checked for existence).
SocketResult gatherConnections() {
  SocketResult result;
  const std::string root = procRoot();
  UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd) return result;
  auto listed = listPidEntries(rootFd.get());
  if (!listed) return result;

  {
    auto owners = findSocketOwners(rootFd.get(), *listed);
    if (owners) {
      if (auto sockets = readReportedSockets(root, *owners); sockets && !sockets->empty()) {
        result.Conns = std::move(*sockets);
      }
    }
  }
  // The owner map of a busy host is megabytes of small nodes, now free but
  // still resident; hand them back before the document is written.
  releaseFreedHeap();

  std::string buffer;
  for (std::int32_t pid : listProcesses(root, std::move(*listed))) {
    result.Procs.emplace_hint(result.Procs.end(), pid, readProcessName(pid, buffer));
  }
  return result;
}

}  // namespace

Connection toConnection(const SocketRecord& record) {
  char local[48];
  char remote[48];
  const std::size_t localSize = formatSocketAddress(record.Local, record.Dotted & SocketRecord::kLocalDotted, local);
  const std::size_t remoteSize =
      formatSocketAddress(record.Remote, record.Dotted & SocketRecord::kRemoteDotted, remote);
  return Connection{std::string(local, localSize),     record.LocalPort,
                    std::string(remote, remoteSize),   record.RemotePort,
                    std::string(socketStatus(record)), record.Pid};
}

SocketResult collectSockets() {
  auto outcome = runWithTimeLimit<SocketResult>(liveConnectionWorkers, kConnectionsTimeLimit, gatherConnections);
  switch (outcome.Outcome) {
    case WorkerOutcome::Done:
      return std::move(*outcome.Value);
    case WorkerOutcome::TimedOut:
      logLine("Network collection timed out");
      return SocketResult{SocketRecords{}, {}};
    case WorkerOutcome::Failed:
      break;
  }
  return SocketResult{};
}

Result collectConnections() {
  SocketResult collected = collectSockets();
  Result result;
  if (collected.Conns) {
    result.Conns.emplace();
    result.Conns->reserve(collected.Conns->size());
    collected.Conns->forEach([&](const SocketRecord& r) { result.Conns->push_back(toConnection(r)); });
  }
  result.Procs = std::move(collected.Procs);
  return result;
}

}  // namespace vesk
