#pragma once
// A build that a self-update installed is on trial until, in one run, it has
// delivered a report and had one of its own update checks answered: then the
// next release can reach it, and it is kept. Until then the package's helper
// (run by the service manager after every stop) puts the previous build back
// whenever the service did not end cleanly, and records the version so that
// the agent waits before it tries that version again. Files beside the
// executable carry this across restarts:
//   <exe>.prev         the build it replaced, the rollback target
//   <exe>.trial        the installed and the replaced version, for the helper
//   <exe>.rolled-back  the helper's record of the version it last rolled back

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace vesk {

inline constexpr std::string_view kPreviousSuffix = ".prev";
inline constexpr std::string_view kTrialSuffix = ".trial";
inline constexpr std::string_view kRolledBackSuffix = ".rolled-back";
// A version as the files hold it: one line, cut at this many bytes.
inline constexpr std::size_t kRecordedVersionBytes = 200;
// Larger files are no record of ours (and are not read whole).
inline constexpr std::size_t kRecordFileBytes = 4096;
inline constexpr std::chrono::seconds kFirstQuarantine = std::chrono::hours(1);
inline constexpr std::chrono::seconds kLongestQuarantine = std::chrono::hours(24);

// The version as the files and the log show it: control bytes, backslashes
// and bytes that are not UTF-8 as "\xNN", so that any offered text is one
// line the helper can compare byte for byte.
std::string recordedVersion(std::string_view version);

// What the installation leaves for the helper: which version went in, and
// which one it replaced. Lines "installed V" and "replaced V".
struct TrialNote {
  std::string Installed;
  std::string Replaced;
};
std::string trialNoteText(const TrialNote& note);
std::optional<TrialNote> parseTrialNote(std::string_view text);

// The helper's record: lines "version V", "at SECONDS" (since the epoch) and
// "count N" (how many times in a row this version was rolled back).
struct RollbackRecord {
  std::string Version;
  std::int64_t RolledBackAt = 0;
  std::int64_t Count = 0;
};
std::string rollbackRecordText(const RollbackRecord& record);
// Nullopt for anything that is not exactly such a record: a broken record
// is ignored, and the helper's next rollback replaces it.
std::optional<RollbackRecord> parseRollbackRecord(std::string_view text);

// 1 h after the first rollback of a version, then 2 h, 4 h, ... at most 24 h.
std::chrono::seconds quarantineWait(std::int64_t count);

struct Quarantine {
  bool Waiting = false;
  std::int64_t NextTry = 0;  // seconds since the epoch
  // The record's time lies ahead of the clock (it was set back): the wait is
  // counted from now, and the record should say so, or it never ends.
  bool ClockWentBack = false;
};
Quarantine quarantineFor(const RollbackRecord& record, std::string_view offeredVersion, std::int64_t now);

// "2026-12-15T10:00:00Z".
std::string utcTimeText(std::int64_t secondsSinceEpoch);

// The files of the executable at `exePath`.
std::optional<RollbackRecord> readRollbackRecord(const std::string& exePath);
std::optional<TrialNote> readTrialNote(const std::string& exePath);
// Written under a scratch name and renamed, so a reader sees all or nothing.
Expected<void> writeRecordFile(const std::string& path, std::string_view text);

// The two proofs of a build on trial, from the report loop and the update
// task; each call returns true once, for the call that completes both.
class TrialProof {
 public:
  bool reportDelivered() { return note(report_); }
  bool checkAnswered() { return note(check_); }
  bool checkWasAnswered() const { return check_.load(); }

 private:
  bool note(std::atomic<bool>& proof) {
    proof.store(true);
    return report_.load() && check_.load() && !done_.exchange(true);
  }
  std::atomic<bool> report_{false};
  std::atomic<bool> check_{false};
  std::atomic<bool> done_{false};
};

}  // namespace vesk
