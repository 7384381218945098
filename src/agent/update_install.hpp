#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "agent/default_client.hpp"
#include "agent/version_info.hpp"
#include "common/expected.hpp"

namespace vesk {

// Downloads, verifies and installs the offered build, restarts the service
// and ends the process. Returns only when the installation failed.
void doUpdate(const VersionInfo& info);

// A stalled or endless download must neither hold the update task nor fill
// the disk.
inline constexpr std::uint64_t kMaxDownloadBytes = std::uint64_t{512} << 20;
inline constexpr std::chrono::milliseconds kDownloadTimeLimit = std::chrono::minutes(10);

struct InstallSettings {
  std::string_view publicKeyPem;  // trusted key, PEM; empty: every release is refused
  std::uint64_t maxDownloadBytes = kMaxDownloadBytes;
  std::chrono::milliseconds downloadTimeLimit = kDownloadTimeLimit;
  std::function<Expected<HttpAnswer>(const std::string& url, const GetOptions& options)> get;
  std::function<Expected<std::string>()> readExePath;
  // Run on the verified new file before it replaces the executable; its
  // error's message is the reason. Null: no self-test.
  std::function<Expected<void>(const std::string& newPath)> selfTest;
};

// Everything up to and including the rename over the executable. On failure
// the error's message is the whole log line to write, or empty when the
// failure is a silent one (a status other than 200, no executable path).
Expected<void> installRelease(const std::string& url, const InstallSettings& settings);

// The link target as the kernel shows it, without the " (deleted)" it appends
// once the file is unlinked.
std::string stripDeletedSuffix(std::string_view linkTarget);

// The running executable's path from /proc/self/exe (the kernel's own, never
// a moved /proc root).
Expected<std::string> readExePath();

// Starts `systemctl restart <unit>` without waiting; failures are ignored.
void restartService();

}  // namespace vesk
