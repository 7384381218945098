/*
 * Runs the report loop: on each tick of a fixed grid it collects a report, posts it to the server
 * and tells the service manager how the cycle went, until the stop signal wins a wake-up. runCycle
 * turns every failure, whether returned or thrown, into a CycleOutcome, so an error never ends the
 * loop. runAgent uses that outcome to commit a release on trial, to count failures in a row and to
 * fill the STATUS line. The update task runs on a detached thread and shares a TrialProof with the
 * loop, which reads it after each cycle. The ReportClient and CpuSampler are created once and
 * passed to every cycle.
 */
#include "agent/agent.hpp"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <variant>

#include "agent/build_config.hpp"
#include "agent/collect_connections.hpp"
#include "agent/release_trial.hpp"
#include "agent/report.hpp"
#include "agent/report_client.hpp"
#include "agent/report_cycle.hpp"
#include "agent/service_status.hpp"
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

struct CycleOutcome {
  bool Sent = false;  // without a send error
  std::uint64_t DocumentBytes = 0;
  std::chrono::milliseconds SendTime{0};
  std::optional<std::uint64_t> Connections;
  std::string Failure;
};

// A report without connections gives nullopt, so the status can show no figure instead of zero;
// otherwise the size is taken from whichever list type the variant holds.
std::optional<std::uint64_t> connectionCount(const Report& report) {
  if (!report.Connections) return std::nullopt;
  return std::visit([](const auto& list) { return static_cast<std::uint64_t>(list.size()); }, *report.Connections);
}

CycleOutcome runCycle(const std::string& hostname, const std::string& serverURL, ReportClient& client,
                      CpuSampler& cpu) {
  CycleOutcome outcome;
  try {
    Report report = collectReport(hostname, cpu);
    outcome.Connections = connectionCount(report);
    // The count is read before the report is moved into the body, since the moved-from report can
    // no longer be relied on.
    ReportBody body(std::move(report));
    outcome.DocumentBytes = body.size();
    // The send time covers only the post, not collection or encoding.
    const auto started = std::chrono::steady_clock::now();
    auto sent = client.post(serverURL, body);
    outcome.SendTime =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // On a failed send, Sent stays false and Failure takes the message, but DocumentBytes and
    // SendTime are still kept for the status line.
    if (!sent) {
      logLine("Error sending report: " + sent.error().Message);
      outcome.Failure = sent.error().Message;
      return outcome;
    }
    outcome.Sent = true;
  } catch (const std::exception& e) {
    logLine(std::string("⚠️ Recovered from panic in agent loop: ") + e.what());
    outcome.Failure = e.what();
  } catch (...) {
    logLine("⚠️ Recovered from panic in agent loop: unknown failure");
    outcome.Failure = "unknown failure";
  }
  return outcome;
}

std::string localClockTime() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  char buf[16];
  // A failed conversion or a strftime result of 0 gives the placeholder; "HH:MM:SS" needs 9 bytes
  // with its terminator, well within the 16 of buf.
  if (localtime_r(&now, &tm) == nullptr || std::strftime(buf, sizeof buf, "%H:%M:%S", &tm) == 0) return "--:--:--";
  return buf;
}

TrialState trialState(const TrialProof& proof) {
  auto exe = readExePath();
  // An unreadable executable path counts as Kept, the same as a build that is not on trial.
  if (!exe || !onTrial(*exe)) return TrialState::Kept;
  return proof.checkWasAnswered() ? TrialState::AwaitingReport : TrialState::AwaitingCheck;
}

}  // namespace

void runAgent(const std::string& serverURL, const StopSignal& stop) {
  const std::string hostname = readHostname();
  logLine("🚀 Agent Running on " + hostname + ", Target: " + displayURL(serverURL));
  if (!socketRouteLine().empty()) logLine(socketRouteLine());
  ReportClient client;
  auto proof = std::make_shared<TrialProof>();
  try {
    // If the thread cannot start, this is only logged and the loop runs without updates; the
    // updater holds its own share of proof, so the object outlives whichever side ends first.
    std::thread(startUpdater, serverURL, UpdaterContext{stop, proof}).detach();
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
  // A zero WatchdogInterval gives a zero pingEvery, which turns off the periodic pings and leaves
  // waits bounded by nextTick alone; a 30 s interval, for example, pings every 15 s.
  const auto pingEvery = std::chrono::duration_cast<std::chrono::steady_clock::duration>(manager.WatchdogInterval / 2);
  auto ping = [&manager] { (void)notifyServiceManager(manager, "WATCHDOG=1"); };
  (void)notifyServiceManager(manager, "READY=1");
  SteadyTime nextPing = std::chrono::steady_clock::now() + pingEvery;

  std::uint64_t failuresInARow = 0;
  std::minstd_rand coin(std::random_device{}());
  for (;;) {
    bool tickReady = std::chrono::steady_clock::now() >= nextTick;
    bool stopReady = stop.raised();
    if (!tickReady && !stopReady) {
      if (pingEvery.count() > 0 && std::chrono::steady_clock::now() >= nextPing) {
        ping();
        nextPing = std::chrono::steady_clock::now() + pingEvery;
      }
      // The wait also ends when stop is raised, and continue re-reads both conditions before
      // anything is done.
      stop.waitUntil(pingEvery.count() > 0 ? std::min(nextTick, nextPing) : nextTick);
      continue;
    }
    // Both ready: either may win, as with any fair select.
    bool takeTick = tickReady && (!stopReady || (coin() & 1) == 0);
    if (!takeTick) break;
    // The next tick is fixed on the grid from created before the cycle runs, so the cycle's own
    // duration does not shift it.
    nextTick = nextGridPoint(created, period, std::chrono::steady_clock::now());
    // Pings before and after the cycle, because a cycle can run for most of a watchdog interval.
    ping();
    const CycleOutcome outcome = runCycle(hostname, serverURL, client, cpu);
    ping();
    nextPing = std::chrono::steady_clock::now() + pingEvery;
    // A build on trial is kept once a report went out and one of its own
    // update checks was answered.
    if (outcome.Sent && proof->reportDelivered()) {
      if (auto line = commitRelease()) logLine(*line);
    }
    // Three failed cycles followed by a delivered one give counts of 1, 2, 3 and then 0.
    failuresInARow = outcome.Sent ? 0 : failuresInARow + 1;
    // Without a manager socket there is no one to read STATUS, so the status text is not built.
    if (!manager.Socket.empty()) {
      const CycleStatus status{.LocalTime = localClockTime(),
                               .Delivered = outcome.Sent,
                               .DocumentBytes = outcome.DocumentBytes,
                               .SendTime = outcome.SendTime,
                               .Connections = outcome.Connections,
                               .Failure = outcome.Failure,
                               .FailuresInARow = failuresInARow,
                               .Version = std::string(kCurrentVersion),
                               .Trial = trialState(*proof)};
      (void)notifyServiceManager(manager, "STATUS=" + serviceStatusText(status));
    }
    // A busy host's cycle peaks at tens of megabytes, much of it in the
    // workers' arenas; hand it back instead of holding the peak until the
    // next cycle.
    releaseFreedHeap();
  }
  logLine("Stopping agent loop...");
}

}  // namespace vesk
