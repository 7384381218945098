#include "host/processes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "common/file_reader.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "host/dir_entries.hpp"
#include "host/host_path.hpp"

namespace vesk {

namespace {

// The kernel cuts comm at 15 bytes (TASK_COMM_LEN less its NUL).
constexpr std::size_t kCommCut = 15;

// Enough of a command line to hold the first argument of nearly every
// process; longer ones are read whole.
constexpr std::size_t kCmdlinePrefixBytes = 4096;

// status pads values with spaces and tabs.
using StatusPadding = CharSet<' ', '\t'>;
// "VmRSS:\t  1234 kB": the unit's letters go as a set, with the spaces.
using KilobytePadding = CharSet<' ', 'k', 'B'>;

template <class T>
bool isDecimal(std::string_view text) {
  return parseDecimal<T>(text).has_value();
}

// Every piece between `separator`s must be a decimal number.
bool numbersSeparatedBy(std::string_view text, char separator) {
  for (;;) {
    auto cut = text.find(separator);
    if (!isDecimal<std::uint64_t>(text.substr(0, cut))) return false;
    if (cut == std::string_view::npos) return true;
    text.remove_prefix(cut + 1);
  }
}

// Any count of numbers between runs of white space; none at all is fine.
bool numbersSeparatedByBlanks(std::string_view text) {
  bool numbers = true;
  forEachField<AsciiSpace>(text, [&](std::string_view field) { return numbers = isDecimal<std::uint64_t>(field); });
  return numbers;
}

// A signal mask: hexadecimal, of which only the last 16 digits count.
bool signalMaskParses(std::string_view text) {
  if (text.size() > 16) text.remove_prefix(text.size() - 16);
  return parseHex<std::uint64_t>(text).has_value();
}

bool statusLineParses(std::string_view key, std::string_view value) {
  if (key == "Uid" || key == "Gid") return numbersSeparatedBy(value, '\t');
  if (key == "Groups") return numbersSeparatedByBlanks(value);
  if (key == "PPid" || key == "Ppid" || key == "Tgid" || key == "Threads") return isDecimal<std::int64_t>(value);
  if (key == "voluntary_ctxt_switches" || key == "nonvoluntary_ctxt_switches") return isDecimal<std::uint64_t>(value);
  if (key == "VmRSS" || key == "VmSize" || key == "VmData" || key == "VmStk" || key == "VmLck" || key == "VmHWM" ||
      key == "VmSwap") {
    return isDecimal<std::uint64_t>(trim<KilobytePadding>(value));
  }
  if (key == "SigPnd" || key == "ShdPnd" || key == "SigBlk" || key == "SigIgn" || key == "SigCgt") {
    return signalMaskParses(value);
  }
  return true;
}

std::string_view pidText(std::int32_t pid, char (&buffer)[16]) {
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, pid);
  (void)ec;  // 16 bytes hold any int32
  return {buffer, static_cast<std::size_t>(end - buffer)};
}

bool processExists(std::int32_t pid, bool rootIsMountPoint) {
  if (pid <= 0) return false;
  if (rootIsMountPoint) {
    char text[16];
    struct stat st;
    return ::stat(hostProcPath(pidText(pid, text)).c_str(), &st) == 0;
  }
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// comm when it holds 1 to 14 bytes after one trailing "\n". Anything that
// long fits one read(), so the usual second read() to see end of file, once
// per process and cycle, is left out: a fuller buffer means a longer comm.
std::optional<std::string> readShortComm(int pidDir) {
  auto fd = openForReading(pidDir, "comm");
  if (!fd) return std::nullopt;
  char text[kCommCut + 1];
  auto n = readSome(fd->get(), text, sizeof text, "comm");
  if (!n || *n == 0) return std::nullopt;
  std::string_view comm(text, *n);
  if (comm.ends_with('\n')) comm.remove_suffix(1);
  if (comm.empty() || comm.size() >= kCommCut) return std::nullopt;
  return std::string(comm);
}

}  // namespace

Expected<std::vector<std::int32_t>> listPidEntries(int rootFd) {
  std::vector<std::int32_t> pids;
  std::vector<char> listing;
  auto listed = forEachDirEntry(rootFd, listing, [&](std::string_view name) {
    if (auto pid = parseDecimal<std::int32_t>(name)) pids.push_back(*pid);
  });
  if (!listed) return listed.error();
  return pids;
}

bool isMountPoint(const std::string& root) {
  struct stat self;
  struct stat parent;
  if (::lstat(root.c_str(), &self) != 0 || S_ISLNK(self.st_mode)) return false;
  if (::lstat(cleanPath(root + "/..").c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

std::vector<std::int32_t> listProcesses(const std::string& root, std::vector<std::int32_t> listed) {
  std::sort(listed.begin(), listed.end());
  const bool mountPoint = isMountPoint(root);
  std::erase_if(listed, [&](std::int32_t pid) { return !processExists(pid, mountPoint); });
  return listed;
}

std::vector<std::int32_t> listProcesses() {
  std::string root = procRoot();
  UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd) return {};
  auto pids = listPidEntries(rootFd.get());
  if (!pids) return {};
  return listProcesses(root, std::move(*pids));
}

std::optional<std::string_view> parseStatusName(std::string_view status) {
  std::string_view name;
  while (!status.empty()) {
    auto eol = status.find('\n');
    std::string_view line = status.substr(0, eol);
    status.remove_prefix(eol == std::string_view::npos ? status.size() : eol + 1);
    auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view key = line.substr(0, tab);
    std::string_view value = line.substr(tab + 1);
    while (key.ends_with(':')) key.remove_suffix(1);
    if (key == "Name") {
      name = trim<StatusPadding>(value);
    } else if (!statusLineParses(key, value)) {
      return std::nullopt;
    }
  }
  return name;
}

std::string_view commandBaseName(std::string_view cmdline) {
  while (cmdline.ends_with('\0')) cmdline.remove_suffix(1);
  std::string_view arg = cmdline.substr(0, cmdline.find('\0'));
  if (arg.empty()) return ".";
  while (arg.size() > 1 && arg.ends_with('/')) arg.remove_suffix(1);
  if (arg == "/") return arg;
  auto slash = arg.rfind('/');
  return slash == std::string_view::npos ? arg : arg.substr(slash + 1);
}

std::string readProcessName(std::int32_t pid, std::string& buffer) {
  char text[16];
  // Every file through one descriptor of the process's directory: once a
  // process ends, its recycled pid names a new directory, and this one's
  // files fail instead of answering for the newcomer. O_PATH: like the
  // paths before it, this needs search permission only, and costs no open.
  UniqueFd dir(::open(hostProcPath(pidText(pid, text)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return {};
  if (auto comm = readShortComm(dir.get())) return *std::move(comm);

  if (!readFileAt(dir.get(), "status", buffer)) return {};
  auto statusName = parseStatusName(buffer);
  if (!statusName) return {};
  std::string name(*statusName);
  if (name.size() < kCommCut) return name;

  // comm and status stop at 15 bytes; the command line may hold the rest.
  if (!readFileAt(dir.get(), "cmdline", buffer, kCmdlinePrefixBytes)) return {};
  if (buffer.size() >= kCmdlinePrefixBytes && buffer.find('\0') == std::string::npos) {
    // The first argument runs past the prefix: read it all.
    if (!readFileAt(dir.get(), "cmdline", buffer)) return {};
  }
  if (buffer.empty()) return name;
  std::string_view base = commandBaseName(buffer);
  if (base.starts_with(name)) return std::string(base);
  return name;
}

std::string readProcessName(std::int32_t pid) {
  std::string buffer;
  return readProcessName(pid, buffer);
}

}  // namespace vesk
