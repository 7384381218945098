#include "agent/agent.hpp"

#include <sys/utsname.h>

#include <ctime>
#include <exception>
#include <fcntl.h>
#include <random>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include "agent/build_config.hpp"
#include "agent/collect_connections.hpp"
#include "agent/collect_disk.hpp"
#include "agent/report.hpp"
#include "agent/report_client.hpp"
#include "agent/ticker.hpp"
#include "agent/updater.hpp"
#include "common/logger.hpp"
#include "common/unique_fd.hpp"
#include "common/url.hpp"
#include "host/cpu_stat.hpp"
#include "host/local_ip.hpp"
#include "host/meminfo.hpp"

namespace vesk {

std::string readHostname() {
  utsname u{};
  if (::uname(&u) == 0) {
    std::string_view node(u.nodename);
    if (!node.empty() && node.size() < 64) return std::string(node);
  }
  // A fixed path: the host name is the kernel's, never a moved /proc.
  UniqueFd fd(::open("/proc/sys/kernel/hostname", O_RDONLY | O_CLOEXEC));
  if (!fd) return "";
  char buf[512];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return "";
  std::string name(buf, static_cast<std::size_t>(n));
  if (name.back() == '\n') name.pop_back();
  return name;
}

Report collectReport(const std::string& hostname) {
  double cpuVal = 0;
  if (auto cpu = cpuUsagePercent(); cpu && !cpu->empty()) cpuVal = cpu->front();
  auto memory = readMemoryStats();
  auto disks = collectDisk();
  Result collected = collectConnections();

  std::optional<std::vector<Process>> procs;
  for (auto& [pid, name] : collected.Procs) {
    if (!procs) {
      procs.emplace();
      procs->reserve(collected.Procs.size());
    }
    procs->push_back(Process{pid, std::move(name)});
  }

  std::string ip = getLocalIP();
  auto timestamp = static_cast<double>(std::time(nullptr));
  std::string cpuText = percentText(cpuVal);
  // The collectors have run (and logged) by now; without a memory record
  // there is no report this cycle.
  if (!memory) throw std::runtime_error("memory statistics unavailable: " + memory.error().message);
  std::string memText = percentText(memory->UsedPercent);

  return Report{hostname,           std::move(ip),    timestamp,
                std::move(cpuText), std::move(memText), std::move(disks),
                std::move(collected.Conns), std::move(procs)};
}

namespace {

void runCycle(const std::string& hostname, const std::string& serverURL, ReportClient& client) {
  try {
    std::string data = encodeReport(collectReport(hostname));
    if (auto sent = client.post(serverURL, data); !sent) {
      logLine("Error sending report: " + sent.error().message);
    }
  } catch (const std::exception& e) {
    logLine(std::string("⚠️ Recovered from panic in agent loop: ") + e.what());
  } catch (...) {
    logLine("⚠️ Recovered from panic in agent loop: unknown failure");
  }
}

}  // namespace

void runAgent(const std::string& serverURL, const StopSignal& stop) {
  const std::string hostname = readHostname();
  logLine("🚀 Agent Running on " + hostname + ", Target: " + displayURL(serverURL));
  ReportClient client;
  try {
    std::thread(startUpdater, serverURL).detach();
  } catch (const std::exception& e) {
    logLine(std::string("Update task not started: ") + e.what());
  }

  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kPerfInterval);
  const SteadyTime created = std::chrono::steady_clock::now();
  SteadyTime nextTick = created + period;
  (void)cpuUsagePercent();  // prime: the first report covers the time since here

  std::minstd_rand coin(std::random_device{}());
  for (;;) {
    bool tickReady = std::chrono::steady_clock::now() >= nextTick;
    bool stopReady = stop.raised();
    if (!tickReady && !stopReady) {
      stop.waitUntil(nextTick);
      continue;
    }
    // Both ready: either may win, as with any fair select.
    bool takeTick = tickReady && (!stopReady || (coin() & 1) == 0);
    if (!takeTick) break;
    nextTick = nextGridPoint(created, period, std::chrono::steady_clock::now());
    runCycle(hostname, serverURL, client);
  }
  logLine("Stopping agent loop...");
}

}  // namespace vesk
