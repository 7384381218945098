#include "agent/agent.hpp"

#include <algorithm>
#include <exception>
#include <random>
#include <thread>

#include "agent/build_config.hpp"
#include "agent/collect_connections.hpp"
#include "agent/report.hpp"
#include "agent/report_client.hpp"
#include "agent/report_cycle.hpp"
#include "agent/ticker.hpp"
#include "agent/update_install.hpp"
#include "agent/updater.hpp"
#include "common/heap.hpp"
#include "common/logger.hpp"
#include "common/service_notify.hpp"
#include "common/url.hpp"
#include "host/cpu_stat.hpp"

namespace vesk {

namespace {

// True when the report went out without a send error.
bool runCycle(const std::string& hostname, const std::string& serverURL, ReportClient& client, CpuSampler& cpu) {
  try {
    if (auto sent = client.post(serverURL, ReportBody(collectReport(hostname, cpu))); !sent) {
      logLine("Error sending report: " + sent.error().Message);
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    logLine(std::string("⚠️ Recovered from panic in agent loop: ") + e.what());
  } catch (...) {
    logLine("⚠️ Recovered from panic in agent loop: unknown failure");
  }
  return false;
}

}  // namespace

void runAgent(const std::string& serverURL, const StopSignal& stop) {
  const std::string hostname = readHostname();
  logLine("🚀 Agent Running on " + hostname + ", Target: " + displayURL(serverURL));
  if (!socketRouteLine().empty()) logLine(socketRouteLine());
  ReportClient client;
  try {
    std::thread(startUpdater, serverURL).detach();
  } catch (const std::exception& e) {
    logLine(std::string("Update task not started: ") + e.what());
  }

  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kPerfInterval);
  const SteadyTime created = std::chrono::steady_clock::now();
  SteadyTime nextTick = created + period;
  CpuSampler cpu;  // the first report covers the time since here

  // The service manager learns that the loop runs, and hears from it at
  // every tick and after every cycle: a loop that hangs is restarted. Long
  // waits ping at half the watchdog interval, as the protocol advises.
  const ServiceManagerLink manager = serviceManagerLink();
  const auto pingEvery = std::chrono::duration_cast<std::chrono::steady_clock::duration>(manager.WatchdogInterval / 2);
  auto ping = [&manager] { (void)notifyServiceManager(manager, "WATCHDOG=1"); };
  (void)notifyServiceManager(manager, "READY=1");
  SteadyTime nextPing = std::chrono::steady_clock::now() + pingEvery;
  bool proven = false;  // a report went out: an update that brought this build is kept

  std::minstd_rand coin(std::random_device{}());
  for (;;) {
    bool tickReady = std::chrono::steady_clock::now() >= nextTick;
    bool stopReady = stop.raised();
    if (!tickReady && !stopReady) {
      if (pingEvery.count() > 0 && std::chrono::steady_clock::now() >= nextPing) {
        ping();
        nextPing = std::chrono::steady_clock::now() + pingEvery;
      }
      stop.waitUntil(pingEvery.count() > 0 ? std::min(nextTick, nextPing) : nextTick);
      continue;
    }
    // Both ready: either may win, as with any fair select.
    bool takeTick = tickReady && (!stopReady || (coin() & 1) == 0);
    if (!takeTick) break;
    nextTick = nextGridPoint(created, period, std::chrono::steady_clock::now());
    ping();
    const bool sent = runCycle(hostname, serverURL, client, cpu);
    ping();
    nextPing = std::chrono::steady_clock::now() + pingEvery;
    if (sent && !proven) {
      proven = true;
      commitRelease();
    }
    // A busy host's cycle peaks at tens of megabytes, much of it in the
    // workers' arenas; hand it back instead of holding the peak until the
    // next cycle.
    releaseFreedHeap();
  }
  logLine("Stopping agent loop...");
}

}  // namespace vesk
