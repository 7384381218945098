#include "agent/updater.hpp"

#include <chrono>
#include <exception>
#include <thread>

#include "agent/build_config.hpp"
#include "agent/default_client.hpp"
#include "agent/release_trial.hpp"
#include "agent/self_test.hpp"
#include "agent/ticker.hpp"
#include "agent/update_install.hpp"
#include "agent/version_info.hpp"
#include "common/exit_now.hpp"
#include "common/logger.hpp"
#include "common/url.hpp"

namespace vesk {

namespace {

// Downloads, verifies and installs the offered build, restarts the service
// and ends the process. Returns when the installation failed, and when the
// agent's stop has begun: then the new file stays in place for the next
// start, but no restart overtakes the stop (a package upgrade or removal,
// a shutdown).
void doUpdate(const VersionInfo& info, const std::string& versionURL, const StopSignal& stop) {
  InstallSettings settings;
  settings.OfferedVersion = info.Version;
  settings.PublicKeyPem = kUpdatePublicKeyPem;
  settings.Get = defaultClientGet;
  settings.ReadExePath = readExePath;
  // The new build proves it can reach this server as this host reaches it.
  settings.SelfTest = [&](const std::string& newPath) { return runSelfTest(newPath, info.Version, versionURL); };
  const InstallOutcome outcome = installRelease(info.URLLinux, settings);
  if (outcome.Result == InstallResult::Installed && stop.raised()) {
    logLine("Update left for the next start: the agent is stopping");
    return;
  }
  if (auto line = installLogLine(outcome)) logLine(*line);
  if (outcome.Result != InstallResult::Installed) return;
  restartService();
  // The old image has done its job; nothing else is cleaned up.
  exitNow(0);
}

}  // namespace

std::optional<std::string> installLogLine(const InstallOutcome& outcome) {
  switch (outcome.Result) {
    case InstallResult::Installed:
      return "Update applied. Restarting service...";
    case InstallResult::NotOffered:
    case InstallResult::NoExecutablePath:
      return std::nullopt;
    case InstallResult::DownloadFailed:
      return "Download failed: " + outcome.Detail;
    case InstallResult::CreateFileFailed:
      return "Create file failed: " + outcome.Detail;
    case InstallResult::SaveFileFailed:
      return "Save file failed: " + outcome.Detail;
    case InstallResult::UpdateFailed:
      return "Update failed: " + outcome.Detail;
  }
  return std::nullopt;
}

std::string versionURL(std::string_view reportURL) {
  constexpr std::string_view kReportSuffix = "/api/report";
  if (reportURL.size() > kReportSuffix.size() && reportURL.ends_with(kReportSuffix)) {
    std::string url(reportURL.substr(0, reportURL.size() - kReportSuffix.size()));
    return url + "/api/version";
  }
  return std::string(reportURL) + "/../version";
}

VersionFetch fetchVersionInfo(const std::string& url, std::chrono::milliseconds limit) {
  using enum VersionFetchResult;
  bool answered = false;
  VersionBodyReader body;
  GetOptions options;
  options.TotalTimeout = limit;
  options.OnFinalStatus = [&answered](long status) {
    answered = true;
    return status == 200;
  };
  options.OnBody = [&body](std::string_view piece) { return body.feed(piece); };

  VersionFetch fetch;
  auto answer = defaultClientGet(url, options);
  if (!answer) {
    fetch.Result = answered ? Undecodable : NoAnswer;
    fetch.Detail = answer.error().Message;
    return fetch;
  }
  fetch.Status = answer->Status;
  if (answer->Status != 200) {
    fetch.Result = NotOk;
    return fetch;
  }
  // A body that breaks off after the answer arrived is a document that does
  // not decode, not a failed request.
  if (answer->BodyError) {
    fetch.Result = Undecodable;
    fetch.Detail = *answer->BodyError;
    return fetch;
  }
  auto info = body.decode();
  if (!info) {
    fetch.Result = Undecodable;
    fetch.Detail = info.error().Message;
    return fetch;
  }
  fetch.Result = Fetched;
  fetch.Info = std::move(*info);
  return fetch;
}

// The skip line, or nullopt when the offered version may be tried now. A
// record whose time lies ahead of the clock is moved to now, so that a clock
// set back never makes the wait longer than the longest one.
std::optional<std::string> quarantineLine(const std::string& offered) {
  auto exe = readExePath();
  if (!exe) return std::nullopt;
  std::optional<RollbackRecord> record = readRollbackRecord(*exe);
  if (!record) return std::nullopt;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const Quarantine q = quarantineFor(*record, offered, now);
  if (q.ClockWentBack) {
    record->RolledBackAt = now;
    (void)writeRecordFile(*exe + std::string(kRolledBackSuffix), rollbackRecordText(*record));
  }
  if (!q.Waiting) return std::nullopt;
  return "Update skipped: " + recordedVersion(offered) + " was rolled back on this host at " +
         utcTimeText(q.ClockWentBack ? now : record->RolledBackAt) + "; next try after " + utcTimeText(q.NextTry);
}

void checkForUpdates(const std::string& url, const UpdaterContext& context) {
  logLine("Checking for updates at " + displayURL(url) + "...");
  VersionFetch fetch = fetchVersionInfo(url, kVersionRequestLimit);
  if (fetch.Result == VersionFetchResult::NoAnswer) logLine("Update check failed: " + fetch.Detail);
  if (fetch.Result != VersionFetchResult::Fetched) return;
  // This build can reach the update server: with a delivered report it is
  // kept, since the next release can reach it too.
  if (context.Proof && context.Proof->checkAnswered()) {
    if (auto line = commitRelease()) logLine(*line);
  }
  const VersionInfo& info = fetch.Info;
  if (info.Version == kCurrentVersion) return;
  if (auto skipped = quarantineLine(info.Version)) {
    logLine(*skipped);
    return;
  }
  logLine("New version available: " + info.Version + " (Current: " + std::string(kCurrentVersion) + "). Updating...");
  doUpdate(info, url, context.Stop);
}

void startUpdater(const std::string& serverURL, const UpdaterContext& context) {
  const std::string url = versionURL(serverURL);
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kUpdateInterval);
  const SteadyTime started = std::chrono::steady_clock::now();
  SteadyTime nextTick = started + period;
  for (;;) {
    std::this_thread::sleep_until(nextTick);
    // The next grid point is fixed before the check, so a check that runs
    // past it leaves one tick pending, never more.
    nextTick = nextGridPoint(started, period, std::chrono::steady_clock::now());
    // A stopping agent starts no check: an installation it finished during
    // the stop has put the next build in place, and another would keep that
    // one as the build to roll back to.
    if (context.Stop.raised()) return;
    // The task is a detached thread: a failure thrown out of a check would
    // end the whole agent.
    try {
      checkForUpdates(url, context);
    } catch (const std::exception& e) {
      logLine(std::string("Update check failed: ") + e.what());
    }
  }
}

}  // namespace vesk
