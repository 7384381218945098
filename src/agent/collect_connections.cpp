#include "agent/collect_connections.hpp"

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "agent/build_config.hpp"
#include "common/logger.hpp"
#include "common/time_limited_worker.hpp"
#include "common/unique_fd.hpp"
#include "host/capabilities.hpp"
#include "host/host_path.hpp"
#include "host/processes.hpp"
#include "host/socket_iterators.hpp"
#include "host/socket_owners.hpp"
#include "host/socket_table.hpp"

namespace vesk {

namespace {

std::atomic<int> liveConnectionWorkers{0};

// Set once by chooseSocketRoute before any worker starts, then only read; a
// late worker may use it until the process ends, so it is never freed.
const SocketIterators* socketIterators = nullptr;
std::atomic<bool> iteratorFailureLogged{false};
std::string routeLine;  // written once at start, like socketIterators

// The iterators see this process's namespaces, as /proc does for its
// reader; a proc root elsewhere (HOST_PROC) is another host's view.
bool iteratorsApply() { return socketIterators != nullptr && procRoot() == "/proc"; }

// The one join, whichever route reads: sockets first, then their holders in
// the order that makes the first one the owner.
template <class ReadSockets, class ForEachOwner>
Expected<SocketRecords> joinOwners(ReadSockets&& readSockets, ForEachOwner&& forEachOwner) {
  auto list = readSockets();
  if (!list) return list.error();
  list->beginOwners();
  auto owned = forEachOwner([&list](std::uint64_t inode, SocketOwner owner) { list->addOwner(inode, owner.Pid); });
  if (!owned) return owned.error();
  return std::move(*list).take();
}

Expected<SocketRecords> readByIterators(const SocketIterators& iterators) {
  return joinOwners([&] { return iterators.readSockets(); },
                    [&](const OnSocketOwner& onOwner) { return iterators.forEachOwner(onOwner); });
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif
#else
constexpr bool kSanitizerBuild = false;
#endif

// One listing of ROOT serves both the owner scan (in listing order) and the
// process list (sorted and checked for existence).
SocketResult gatherConnections() {
  SocketResult result;
  const std::string root = procRoot();
  UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd) return result;
  auto listed = listPidEntries(rootFd.get());
  if (!listed) return result;

  bool read = false;
  if (iteratorsApply()) {
    auto sockets = readByIterators(*socketIterators);
    if (sockets) {
      read = true;
      if (!sockets->empty()) result.Conns = std::move(*sockets);
    } else if (!iteratorFailureLogged.exchange(true)) {
      logLine("Connections: bpf iterators failed (" + sockets.error().Message + "), /proc walk for this cycle");
    }
  }
  if (!read) {
    auto sockets =
        joinOwners([&] { return readTableSockets(root); },
                   [&](const OnSocketOwner& onOwner) { return forEachSocketOwner(rootFd.get(), *listed, onOwner); });
    if (sockets && !sockets->empty()) result.Conns = std::move(*sockets);
  }

  std::string buffer;
  for (std::int32_t pid : listProcesses(root, std::move(*listed))) {
    result.Procs.emplace_hint(result.Procs.end(), pid, readProcessName(pid, buffer));
  }
  return result;
}

}  // namespace

namespace {

// The walk needs neither of the capabilities that only load the iterators.
std::string walkRoute(const std::string& why) {
  (void)keepOnlyCapabilities(~(capabilityBit(kCapBpf) | capabilityBit(kCapPerfmon)));
  return "Connections: /proc walk (" + why + ")";
}

std::string chooseRoute() {
  const char* forced = std::getenv("VESK_SOCKET_OWNERS");
  if (forced != nullptr && std::string_view(forced) == "proc") return walkRoute("VESK_SOCKET_OWNERS=proc");
  if (procRoot() != "/proc") return walkRoute("HOST_PROC is set");
  // The sanitizers' leak checker stops the world through ptrace, which the
  // capabilities dropped below would refuse.
  if (kSanitizerBuild) return walkRoute("sanitizer build");
  auto loaded = SocketIterators::load();
  if (!loaded) return walkRoute(loaded.error().Message);

  // Loading needed CAP_BPF and CAP_PERFMON (or CAP_SYS_ADMIN); reading may
  // need CAP_BPF (kernels before 6.5 with unprivileged bpf disabled) and
  // nothing else. CAP_DAC_READ_SEARCH stays for the other collectors.
  auto held = readCapabilities();
  if (!held) return walkRoute("capabilities unreadable");
  std::uint64_t keep = capabilityBit(kCapDacReadSearch);
  Expected<void> trial = Error{"no capability set to try"};
  for (std::uint64_t extra : {std::uint64_t{0}, capabilityBit(kCapBpf)}) {
    if (extra != 0 && !(held->Effective & extra)) break;
    if (auto lowered = writeCapabilities({held->Effective & (keep | extra), held->Permitted, held->Inheritable});
        !lowered) {
      return walkRoute("capabilities not dropped: " + lowered.error().Message);
    }
    trial = loaded->probe();
    if (trial) {
      keep |= extra;
      break;
    }
  }
  if (!trial) {
    (void)writeCapabilities(*held);
    return walkRoute("bpf iterators unreadable: " + trial.error().Message);
  }
  if (auto dropped = keepOnlyCapabilities(keep); !dropped) {
    (void)writeCapabilities(*held);
    return walkRoute("capabilities not dropped: " + dropped.error().Message);
  }
  socketIterators = new SocketIterators(std::move(*loaded));
  return (keep & capabilityBit(kCapBpf)) != 0 ? "Connections: bpf iterators (CAP_BPF kept)"
                                              : "Connections: bpf iterators";
}

}  // namespace

std::string chooseSocketRoute() {
  routeLine = chooseRoute();
  return routeLine;
}

const std::string& socketRouteLine() { return routeLine; }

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
