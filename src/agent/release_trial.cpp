/*
 * Reads and writes the small "key value" text files that carry a build's trial across restarts,
 * and works out how long a rolled-back version is held off. The *Text functions write the records,
 * each line ending in a line feed. The parse functions accept only records of exactly that form,
 * with versions in recordedVersion's escaped form. Files are read with a size limit and replaced
 * by writing a scratch file and renaming it.
 */
#include "agent/release_trial.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "common/file_reader.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"

namespace vesk {

namespace {

// Calls `onLine(key, value)` for each "key value" line; false when a line
// has no blank or the text does not end with a line feed.
template <class OnLine>
bool forEachRecordLine(std::string_view text, OnLine&& onLine) {
  // An empty text, or one without a final line feed, fails here, so every line below ends in '\n'
  // and find never returns npos.
  if (text.empty() || text.back() != '\n') return false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    // The key ends at the first blank; the value is the rest and may itself hold blanks. An empty
    // line has no blank and fails the whole record.
    const auto blank = line.find(' ');
    if (blank == std::string_view::npos) return false;
    if (!onLine(line.substr(0, blank), line.substr(blank + 1))) return false;
  }
  return true;
}

// Nullopt when the file is missing, unreadable or larger than a record.
std::optional<std::string> readSmallFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    // Checked after each read of up to 1024 bytes, so a large file is given up after at most 5120
    // bytes; exactly 4096 bytes are still accepted.
    if (text.size() > kRecordFileBytes) return std::nullopt;
  }
}

// Up to 200 recorded bytes, each of which may appear as the four characters "\xNN", hence the
// 800-character bound; escaping must leave the value unchanged.
bool validVersionField(std::string_view value) {
  // The escaped form: printable UTF-8 only (its own backslashes stay as they are).
  return value.size() <= 4 * kRecordedVersionBytes && escapedText(value, value.size()) == value;
}

}  // namespace

std::string recordedVersion(std::string_view version) {
  return escapedText(version, kRecordedVersionBytes, /*escapeBackslash=*/true);
}

std::string trialNoteText(const TrialNote& note) {
  return "installed " + recordedVersion(note.Installed) + "\nreplaced " + recordedVersion(note.Replaced) + "\n";
}

std::optional<TrialNote> parseTrialNote(std::string_view text) {
  std::optional<std::string> installed;
  std::optional<std::string> replaced;
  const bool ok = forEachRecordLine(text, [&](std::string_view key, std::string_view value) {
    std::optional<std::string>* slot = key == "installed" ? &installed : key == "replaced" ? &replaced : nullptr;
    // An unknown key, a key seen twice or an invalid version fails the whole note; the two lines
    // may come in either order.
    if (slot == nullptr || *slot || !validVersionField(value)) return false;
    slot->emplace(value);
    return true;
  });
  if (!ok || !installed || !replaced) return std::nullopt;
  return TrialNote{std::move(*installed), std::move(*replaced)};
}

std::string rollbackRecordText(const RollbackRecord& record) {
  return "version " + recordedVersion(record.Version) + "\nat " + std::to_string(record.RolledBackAt) + "\ncount " +
         std::to_string(record.Count) + "\n";
}

std::optional<RollbackRecord> parseRollbackRecord(std::string_view text) {
  std::optional<std::string> version;
  std::optional<std::int64_t> at;
  std::optional<std::int64_t> count;
  const bool ok = forEachRecordLine(text, [&](std::string_view key, std::string_view value) {
    if (key == "version" && !version && validVersionField(value)) {
      version.emplace(value);
      return true;
    }
    if (key == "at" && !at) {
      at = parseDecimal<std::int64_t>(value);
      return at.has_value();
    }
    if (key == "count" && !count) {
      count = parseDecimal<std::int64_t>(value);
      return count.has_value() && *count >= 1;
    }
    // A repeated key falls through to here and fails the record, just as an unknown key does.
    return false;
  });
  if (!ok || !version || !at || !count) return std::nullopt;
  return RollbackRecord{std::move(*version), *at, *count};
}

std::chrono::seconds quarantineWait(std::int64_t count) {
  std::chrono::seconds wait = kFirstQuarantine;
  // Doubling stops once the wait reaches 24 h, so a large count cannot overflow. A count of 3
  // gives 4 h; a count of 6 reaches 32 h and is cut to 24 h. Counts below 2 give 1 h.
  for (std::int64_t i = 1; i < count && wait < kLongestQuarantine; ++i) wait *= 2;
  return std::min(wait, kLongestQuarantine);
}

Quarantine quarantineFor(const RollbackRecord& record, std::string_view offeredVersion, std::int64_t now) {
  Quarantine q;
  // The record holds the escaped version, so the offered one is escaped the same way before the
  // byte comparison; any other version means no wait.
  if (record.Version != recordedVersion(offeredVersion)) return q;
  std::int64_t from = record.RolledBackAt;
  if (from > now) {
    q.ClockWentBack = true;
    from = now;
  }
  // For example, a rollback at 1000 with count 2 gives NextTry 1000 + 7200 = 8200, so at now 5000
  // Waiting is true.
  q.NextTry = from + quarantineWait(record.Count).count();
  q.Waiting = now < q.NextTry;
  return q;
}

std::string utcTimeText(std::int64_t secondsSinceEpoch) {
  const std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm tm{};
  char buf[40];
  if (gmtime_r(&t, &tm) == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) {
    std::string text(1, '@');  // not "@" + ...: GCC 12 warns falsely (-Wrestrict)
    return text.append(std::to_string(secondsSinceEpoch));
  }
  return buf;
}

std::optional<RollbackRecord> readRollbackRecord(const std::string& exePath) {
  auto text = readSmallFile(exePath + std::string(kRolledBackSuffix));
  if (!text) return std::nullopt;
  return parseRollbackRecord(*text);
}

std::optional<TrialNote> readTrialNote(const std::string& exePath) {
  auto text = readSmallFile(exePath + std::string(kTrialSuffix));
  if (!text) return std::nullopt;
  return parseTrialNote(*text);
}

Expected<void> writeRecordFile(const std::string& path, std::string_view text) {
  const std::string scratch = path + ".tmp";
  ::unlink(scratch.c_str());
  // O_EXCL with O_NOFOLLOW creates a fresh file and never writes through a link left at the
  // scratch name; the unlink just before removes a leftover scratch file.
  UniqueFd fd(::open(scratch.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_WRONLY, 0644));
  if (!fd) return systemError("open", scratch, errno);
  if (int err = writeAll(fd.get(), text); err != 0) {
    ::unlink(scratch.c_str());
    return systemError("write", scratch, err);
  }
  fd.reset();
  // When the rename fails, the scratch file is removed and the existing record, if any, stays as
  // it was.
  if (::rename(scratch.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(scratch.c_str());
    return systemError("rename", scratch + " " + path, err);
  }
  return {};
}

}  // namespace vesk
