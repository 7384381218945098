#include "agent/update_install.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <optional>
#include <utility>

#include "agent/build_config.hpp"
#include "agent/release_signature.hpp"
#include "agent/release_trial.hpp"
#include "common/file_reader.hpp"
#include "common/spawn.hpp"
#include "common/unique_fd.hpp"

extern char** environ;

namespace vesk {

namespace {

std::string sizeText(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

std::string durationText(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms >= 60000 && ms % 60000 == 0) return std::to_string(ms / 60000) + " minutes";
  return std::to_string(ms) + " ms";
}

class ReadOnlyMapping {
 public:
  ReadOnlyMapping(int fd, std::size_t size) : size_(size), data_(::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0)) {}
  ReadOnlyMapping(const ReadOnlyMapping&) = delete;
  ReadOnlyMapping& operator=(const ReadOnlyMapping&) = delete;
  ~ReadOnlyMapping() {
    if (data_ != MAP_FAILED) ::munmap(data_, size_);
  }
  bool ok() const { return data_ != MAP_FAILED; }
  const unsigned char* data() const { return static_cast<const unsigned char*>(data_); }

 private:
  std::size_t size_;
  void* data_;
};

// Whatever stands at the name is removed first and the file is made afresh:
// opening a planted symlink would write through it, and truncating a planted
// hard link would empty the file it shares.
Expected<UniqueFd> createNewFile(const std::string& path) {
  int unlinkErr = 0;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) unlinkErr = errno;
  UniqueFd fd(::open(path.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_RDWR, 0666));
  if (!fd) return systemError("open", path, unlinkErr != 0 ? unlinkErr : errno);
  return fd;
}

std::string parentDirectory(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error removedFor(const std::string& newPath, Error reason) {
  ::unlink(newPath.c_str());
  return reason;
}

// The authenticity check over the downloaded file, then the trailer cut off
// and the bytes made durable. On failure the file is removed and the error
// says why.
Expected<void> verifyDownload(int fd, const std::string& newPath, std::string_view publicKeyPem) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return removedFor(newPath, systemError("stat", newPath, errno));
  const auto size = static_cast<std::size_t>(st.st_size);
  // Ed25519 verifies the whole message in one call; a read-only mapping
  // spares a heap copy of up to the download limit.
  std::optional<ReadOnlyMapping> mapping;
  const unsigned char* data = nullptr;
  if (size > 0) {
    mapping.emplace(fd, size);
    if (!mapping->ok()) return removedFor(newPath, systemError("mmap", newPath, errno));
    data = mapping->data();
  }
  auto exeLength = verifyRelease(data, size, publicKeyPem);
  mapping.reset();
  if (!exeLength) return removedFor(newPath, exeLength.error());

  if (::ftruncate(fd, static_cast<off_t>(*exeLength)) != 0) {
    return removedFor(newPath, systemError("truncate", newPath, errno));
  }
  ::fchmod(fd, 0755);  // a failure leaves the file as it is; the rename still goes ahead
  // Synced before the rename, so a power cut never leaves an empty executable.
  if (::fsync(fd) != 0) return removedFor(newPath, systemError("fsync", newPath, errno));
  return {};
}

// Serialises keeping the previous executable and renaming over the
// executable with the commit, which runs on the report loop.
std::mutex gReleaseFiles;
// The "<exe>.prev" this process made itself (a copy is no link to its own
// image): its commit must not take it for the rollback target of its own
// trial.
struct stat gKeptByThisProcess {};

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Where the kernel refuses the hard link (an executable not owned by the
// caller under protected_hardlinks), the previous executable is kept as a
// copy of the same mode, synced before it takes the name.
Expected<void> copyExecutable(const std::string& from, const std::string& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return systemError("open", from, errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return systemError("stat", from, errno);
  if (!S_ISREG(st.st_mode)) return systemError("copy", from, EINVAL);
  UniqueFd out(::open(to.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_WRONLY, st.st_mode & 07777));
  if (!out) return systemError("open", to, errno);
  auto failed = [&](const char* op, int err) {
    ::unlink(to.c_str());
    return systemError(op, to, err);
  };
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return failed("chmod", errno);
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("read", errno);
    if (n == 0) break;
    if (int err = writeAll(out.get(), std::string_view(buffer, static_cast<std::size_t>(n))); err != 0) {
      return failed("write", err);
    }
  }
  if (::fsync(out.get()) != 0) return failed("fsync", errno);
  return {};
}

// The executable about to be replaced stays as "<exe>.prev": a hard link (or
// a copy), made under a scratch name and renamed over a stale one, so the
// name always holds one complete executable.
Expected<void> keepPrevious(const std::string& exePath) {
  const std::string previous = exePath + std::string(kPreviousSuffix);
  const std::string scratch = previous + ".tmp";
  ::unlink(scratch.c_str());
  if (::link(exePath.c_str(), scratch.c_str()) != 0) {
    const int linkErr = errno;
    if (auto copied = copyExecutable(exePath, scratch); !copied) {
      return Error{systemError("link", exePath + " " + scratch, linkErr).Message + "; " + copied.error().Message};
    }
  }
  struct stat kept {};
  ::lstat(scratch.c_str(), &kept);
  const int renamed = ::rename(scratch.c_str(), previous.c_str());
  const int err = errno;
  // rename leaves both names when they already name the same file.
  ::unlink(scratch.c_str());
  if (renamed != 0) return systemError("rename", scratch + " " + previous, err);
  gKeptByThisProcess = kept;
  return {};
}

// Whether this process is the installed build with a rollback target kept
// for it by the installation that brought it; the lock must be held.
bool onTrialLocked(const std::string& exePath) {
  struct stat self {};
  struct stat installed {};
  struct stat previous {};
  const std::string previousPath = exePath + std::string(kPreviousSuffix);
  if (::stat("/proc/self/exe", &self) != 0 || ::stat(exePath.c_str(), &installed) != 0) return false;
  if (!sameFile(self, installed)) return false;
  if (::lstat(previousPath.c_str(), &previous) != 0 || sameFile(self, previous)) return false;
  return gKeptByThisProcess.st_ino == 0 || !sameFile(gKeptByThisProcess, previous);
}

}  // namespace

bool onTrial(const std::string& exePath) {
  const std::lock_guard<std::mutex> lock(gReleaseFiles);
  return onTrialLocked(exePath);
}

std::optional<std::string> commitRelease(const std::string& exePath) {
  const std::lock_guard<std::mutex> lock(gReleaseFiles);
  if (!onTrialLocked(exePath)) return std::nullopt;
  if (::unlink((exePath + std::string(kPreviousSuffix)).c_str()) != 0) return std::nullopt;
  const std::optional<TrialNote> note = readTrialNote(exePath);
  ::unlink((exePath + std::string(kTrialSuffix)).c_str());
  // A version rolled back earlier may be tried again once a later one is kept.
  ::unlink((exePath + std::string(kRolledBackSuffix)).c_str());
  const std::string self_version = recordedVersion(kCurrentVersion);
  const std::string replaced =
      note && note->Installed == self_version ? note->Replaced : std::string("the previous build");
  return "Update committed: " + self_version + " replaces " + replaced + " for good";
}

std::optional<std::string> commitRelease() {
  auto exe = readExePath();
  if (!exe) return std::nullopt;
  return commitRelease(*exe);
}

std::string stripDeletedSuffix(std::string_view linkTarget) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (linkTarget.size() >= kDeleted.size() && linkTarget.substr(linkTarget.size() - kDeleted.size()) == kDeleted) {
    linkTarget.remove_suffix(kDeleted.size());
  }
  return std::string(linkTarget);
}

Expected<std::string> readExePath() {
  std::string target(PATH_MAX, '\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t n = ::readlink("/proc/self/exe", target.data(), target.size());
    if (n < 0) return systemError("readlink", "/proc/self/exe", errno);
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return stripDeletedSuffix(target);
    }
    target.resize(target.size() * 2);  // possibly cut short: try a larger buffer
  }
  return Error{"readlink /proc/self/exe: path too long"};
}

InstallOutcome installRelease(const std::string& url, const InstallSettings& settings) {
  using enum InstallResult;
  long finalStatus = 0;
  std::string exePath;
  std::string newPath;
  UniqueFd file;
  std::optional<InstallOutcome> stopped;  // why the copy was ended on our side
  std::uint64_t received = 0;

  GetOptions options;
  options.TotalTimeout = settings.DownloadTimeLimit;
  options.OnFinalStatus = [&](long status) {
    finalStatus = status;
    if (status != 200) return false;
    auto exe = settings.ReadExePath();
    if (!exe) {
      stopped = InstallOutcome{NoExecutablePath, exe.error().Message};
      return false;
    }
    exePath = std::move(*exe);
    newPath = exePath + ".new";
    auto created = createNewFile(newPath);
    if (!created) {
      stopped = InstallOutcome{CreateFileFailed, created.error().Message};
      return false;
    }
    file = std::move(*created);
    return true;
  };
  options.OnBody = [&](std::string_view piece) {
    if (!file) return false;
    if (piece.size() > settings.MaxDownloadBytes - received) {
      stopped = InstallOutcome{SaveFileFailed,
                               "the download is larger than the limit of " + sizeText(settings.MaxDownloadBytes)};
      return false;
    }
    received += piece.size();
    if (int err = writeAll(file.get(), piece); err != 0) {
      stopped = InstallOutcome{SaveFileFailed, systemError("write", newPath, err).Message};
      return false;
    }
    return true;
  };

  const auto started = std::chrono::steady_clock::now();
  auto answer = settings.Get(url, options);
  if (stopped) return *stopped;
  if (!answer) {
    if (finalStatus != 0 && finalStatus != 200) return {NotOffered, answer.error().Message};
    return {DownloadFailed, answer.error().Message};
  }
  if (answer->Status != 200 || !file) return {NotOffered, ""};
  if (answer->BodyError) {
    // The body's own failure, without the request's "Get URL" form.
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (settings.DownloadTimeLimit.count() > 0 && elapsed >= settings.DownloadTimeLimit) {
      return {SaveFileFailed, "the download did not finish within the limit of " +
                                  durationText(settings.DownloadTimeLimit) + ": " + *answer->BodyError};
    }
    return {SaveFileFailed, *answer->BodyError};
  }

  if (auto verified = verifyDownload(file.get(), newPath, settings.PublicKeyPem); !verified) {
    return {UpdateFailed, verified.error().Message};
  }
  file.reset();  // closed before it runs: a file open for writing cannot be executed

  if (settings.SelfTest) {
    if (auto passed = settings.SelfTest(newPath); !passed) {
      return {UpdateFailed, removedFor(newPath, passed.error()).Message};
    }
  }

  const std::lock_guard<std::mutex> lock(gReleaseFiles);
  if (auto kept = keepPrevious(exePath); !kept) {
    return {UpdateFailed, removedFor(newPath, kept.error()).Message};
  }
  // For the helper: which version a rollback would take out, and what it
  // puts back. Without it a rollback still happens, unrecorded.
  const std::string trialPath = exePath + std::string(kTrialSuffix);
  if (!writeRecordFile(trialPath, trialNoteText({settings.OfferedVersion, std::string(kCurrentVersion)}))) {
    ::unlink(trialPath.c_str());
  }
  if (::rename(newPath.c_str(), exePath.c_str()) != 0) {
    return {UpdateFailed, systemError("rename", newPath + " " + exePath, errno).Message};
  }
  // The rename itself must reach the disk too; the new executable is in
  // place already, so a failure here changes nothing.
  UniqueFd dir(::open(parentDirectory(exePath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return {Installed, ""};
}

void restartService() {
  std::string program = "systemctl";
  std::string verb = "restart";
  std::string unit(kServiceUnit);
  char* argv[] = {program.data(), verb.data(), unit.data(), nullptr};
  (void)spawnProcess(argv, environ, {.SearchPath = true});
}

}  // namespace vesk
