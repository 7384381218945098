#include "agent/agent.hpp"


#include <exception>
#include <random>
#include <thread>

#include "agent/build_config.hpp"
#include "agent/report.hpp"
#include "agent/report_client.hpp"
#include "agent/report_cycle.hpp"
#include "agent/ticker.hpp"
#include "agent/updater.hpp"
#include "common/heap.hpp"
#include "common/logger.hpp"
#include "common/url.hpp"
#include "host/cpu_stat.hpp"

namespace vesk {

namespace {

void runCycle(const std::string& hostname, const std::string& serverURL, ReportClient& client, CpuSampler& cpu) {
  try {
    std::string data = encodeReport(collectReport(hostname, cpu));
    if (auto sent = client.post(serverURL, std::move(data)); !sent) {
      logLine("Error sending report: " + sent.error().Message);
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
  CpuSampler cpu;  // the first report covers the time since here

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
    runCycle(hostname, serverURL, client, cpu);
    // A busy host's cycle peaks at tens of megabytes, much of it in the
    // workers' arenas; hand it back instead of holding the peak until the
    // next cycle.
    releaseFreedHeap();
  }
  logLine("Stopping agent loop...");
}

}  // namespace vesk
