#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/default_client.hpp"
#include "common/expected.hpp"

namespace vesk {

// A stalled or endless download must neither hold the update task nor fill
// the disk.
inline constexpr std::uint64_t kMaxDownloadBytes = std::uint64_t{512} << 20;
inline constexpr std::chrono::milliseconds kDownloadTimeLimit = std::chrono::minutes(10);

struct InstallSettings {
  std::string_view PublicKeyPem;  // trusted key, PEM; empty: every release is refused
  std::uint64_t MaxDownloadBytes = kMaxDownloadBytes;
  std::chrono::milliseconds DownloadTimeLimit = kDownloadTimeLimit;
  std::function<Expected<HttpAnswer>(const std::string& url, const GetOptions& options)> Get;
  std::function<Expected<std::string>()> ReadExePath;
  // Run on the verified new file before it replaces the executable; its
  // error's message is the reason. Null: no self-test.
  std::function<Expected<void>(const std::string& newPath)> SelfTest;
  std::string OfferedVersion;  // for the trial note beside the executable
};

// How an installation ended. The update task alone decides what each one
// logs.
enum class InstallResult {
  Installed,         // the new executable is in place
  NotOffered,        // the download's final status was not 200
  NoExecutablePath,  // the running executable's path could not be read
  DownloadFailed,    // the request failed before a final status
  CreateFileFailed,  // "<exe>.new" could not be made
  SaveFileFailed,    // the body broke off, ran over a limit or could not be written
  UpdateFailed,      // the signature check, the self-test, keeping the previous executable or the rename failed
};

struct InstallOutcome {
  InstallResult Result = InstallResult::Installed;
  std::string Detail;  // the reason, for the failures that carry one
};

// Everything up to and including the rename over the executable.
InstallOutcome installRelease(const std::string& url, const InstallSettings& settings);

// The link target as the kernel shows it, without the " (deleted)" it appends
// once the file is unlinked.
std::string stripDeletedSuffix(std::string_view linkTarget);

// The running executable's path from /proc/self/exe (the kernel's own, never
// a moved /proc root).
Expected<std::string> readExePath();

// Keeps this build for good once it has proved itself (see
// release_trial.hpp): removes the kept previous executable, the trial note
// and the rollback record, and returns the line to log. Only the installed
// build does so: the file at `exePath` must be this process's own image, and
// a kept file that is this image, or that this process kept itself (an
// installation of its own under way or cut short), stays.
std::optional<std::string> commitRelease(const std::string& exePath);
std::optional<std::string> commitRelease();  // for the running executable

// Whether this build is on trial: the installed build, with a previous one
// kept that a commit would remove.
bool onTrial(const std::string& exePath);

// Starts `systemctl restart <unit>` without waiting; failures are ignored.
void restartService();

}  // namespace vesk
