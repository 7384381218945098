#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/release_trial.hpp"
#include "agent/update_install.hpp"
#include "agent/version_info.hpp"
#include "common/stop_signal.hpp"

namespace vesk {

// A server that accepts and never answers must not hold every later check.
inline constexpr std::chrono::milliseconds kVersionRequestLimit = std::chrono::seconds(60);

// What the update task shares with the report loop.
struct UpdaterContext {
  const StopSignal& Stop;             // raised: a finished installation restarts nothing
  std::shared_ptr<TrialProof> Proof;  // null: nothing to prove (tests)
};

// The update task: an hourly version check against the server that `serverURL`
// points at. Runs for the life of the process; call it on a thread of its own.
void startUpdater(const std::string& serverURL, const UpdaterContext& context);

// The version URL for a report URL: a final "/api/report" becomes
// "/api/version"; any other URL gets "/../version" appended, sent as it
// stands (the server resolves it, not the agent).
std::string versionURL(std::string_view reportURL);

// The line the update task logs for an installation's outcome; nullopt for
// the silent ones (a status other than 200, no executable path).
std::optional<std::string> installLogLine(const InstallOutcome& outcome);

// How one version request ended.
enum class VersionFetchResult {
  Fetched,      // status 200 and a version document
  NoAnswer,     // the request failed before a final status
  NotOk,        // a final status other than 200
  Undecodable,  // status 200, but the body is no version document
};

struct VersionFetch {
  VersionFetchResult Result = VersionFetchResult::NoAnswer;
  long Status = 0;
  std::string Detail;  // the failure's text
  VersionInfo Info;
};

// One GET of the version URL through the default client, bounded by `limit`.
VersionFetch fetchVersionInfo(const std::string& url, std::chrono::milliseconds limit);

// One check: fetch the version document and, when it offers another
// version that is not waiting after a rollback, install it. Returns unless
// the installation ended the process.
void checkForUpdates(const std::string& url, const UpdaterContext& context);

}  // namespace vesk
