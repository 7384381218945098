#include "agent/self_test.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "agent/build_config.hpp"
#include "agent/updater.hpp"
#include "common/file_reader.hpp"
#include "common/spawn.hpp"
#include "common/unique_fd.hpp"
#include "common/url.hpp"
#include "common/utf8.hpp"

extern char** environ;

namespace vesk {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kNoURLLine = "version check: no version URL given";

// A killed child in uninterruptible sleep is reaped this long at most; then
// a thread of its own waits for it, so the update task is never held.
constexpr std::chrono::milliseconds kReapLimit{2000};

std::string statusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = sigabbrev_np(WTERMSIG(status));
    return "killed by signal " + (name != nullptr ? "SIG" + std::string(name) : std::to_string(WTERMSIG(status)));
  }
  return "status " + std::to_string(status);
}

std::string secondsText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

std::optional<int> reapWithin(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) break;
    ::usleep(10000);
  }
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread: the zombie stays until the agent ends.
  }
  return std::nullopt;
}

// The agent's environment for the new build, less the service manager's
// notification settings (only the service's main process speaks for it),
// plus the variable that builds of before the program name look for.
std::vector<std::string> selfTestEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (name == "NOTIFY_SOCKET" || name == "WATCHDOG_USEC" || name == "WATCHDOG_PID" || name == "VESK_SELF_TEST") {
      continue;
    }
    env.emplace_back(entry);
  }
  env.emplace_back("VESK_SELF_TEST=1");
  return env;
}

// Reads the child's output until it exits or the deadline passes. A child it
// left behind may hold the pipe open, so the end of output is not awaited.
// True when it exited in time.
bool collectOutput(pid_t pid, UniqueFd& readEnd, Clock::time_point deadline, std::string& output) {
  char buffer[1024];
  bool exited = false;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      exited = true;
    }
    if (!exited && Clock::now() >= deadline) return false;
    if (!readEnd) {
      if (exited) return true;
      ::usleep(20000);
      continue;
    }
    pollfd p{readEnd.get(), POLLIN, 0};
    if (::poll(&p, 1, exited ? 0 : 20) > 0) {
      const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
      if (n > 0) {
        output.append(buffer, std::min(static_cast<std::size_t>(n), kSelfTestOutputBytes - output.size()));
        if (output.size() >= kSelfTestOutputBytes) readEnd.reset();  // enough: it learns by EPIPE
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        readEnd.reset();
      }
      continue;
    }
    if (exited) return true;
  }
}

}  // namespace

std::string readSelfTestURL(int fd) {
  std::string url;
  char buffer[4096];
  while (url.size() < kSelfTestURLBytes) {
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, kSelfTestURLBytes - url.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    url.append(buffer, static_cast<std::size_t>(n));
  }
  return url;
}

std::string printableFirstLine(std::string_view output, std::size_t maxBytes) {
  return escapedText(output.substr(0, output.find('\n')), maxBytes);
}

Expected<void> runSelfTest(const std::string& path, std::string_view offeredVersion, const std::string& versionURL,
                           std::chrono::milliseconds limit) {
  auto fail = [&](const std::string& reason) { return Error{"self-test of " + path + ": " + reason}; };

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);

  std::vector<std::string> envText = selfTestEnvironment();
  std::vector<char*> envp;
  envp.reserve(envText.size() + 1);
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program(kSelfTestProgramName);
  std::string url = versionURL;
  const bool secret = argumentWithoutPassword(versionURL).has_value();
  char* argv[] = {program.data(), secret ? nullptr : url.data(), nullptr};
  UniqueFd urlRead;
  if (secret) {
    UniqueFd urlWrite;
    int in[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
      return fail(std::string("socketpair: ") + std::strerror(errno));
    }
    urlRead.reset(in[0]);
    urlWrite.reset(in[1]);
    // Queued before the child starts, while this process still holds the
    // reading end: a child that exits without reading can raise no SIGPIPE
    // here, and nothing waits on it. The socket's buffer holds more than the
    // child reads.
    std::string_view rest = url;
    while (!rest.empty()) {
      const ssize_t n = ::send(urlWrite.get(), rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    urlWrite.reset();
  }

  // Its own process group, so that whatever it starts is ended with it.
  auto spawned = spawnProcess(argv, envp.data(),
                              {.Program = path.c_str(),
                               .StdinFd = urlRead.get(),
                               .StdoutFd = writeEnd.get(),
                               .NewProcessGroup = true,
                               .DieWithParent = true});
  if (!spawned) return fail(spawned.error().Message);
  const pid_t pid = *spawned;
  writeEnd.reset();
  urlRead.reset();

  std::string output;
  const bool exited = collectOutput(pid, readEnd, Clock::now() + limit, output);
  // The group is killed while the zombie still holds its id, so the id cannot
  // name another process's group yet.
  ::kill(-pid, SIGKILL);
  const std::optional<int> status = reapWithin(pid, kReapLimit);

  if (!exited) return fail("did not finish within " + secondsText(limit));
  if (!status) return fail("could not be reaped");
  const std::string firstLine = printableFirstLine(output, kSelfTestReasonBytes);
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    std::string reason = statusText(*status) + (firstLine.empty() ? "" : ": " + firstLine);
    if (secret && firstLine == kNoURLLine) {
      reason += " (a build that takes the URL only as an argument, where every user would see its password)";
    }
    return fail(reason);
  }
  if (firstLine != offeredVersion) {
    return fail("reports version \"" + firstLine + "\", offered \"" + std::string(offeredVersion) + "\"");
  }
  return {};
}

int selfTestMain(const std::string& versionURL) {
  auto answer = [](const std::string& line, int status) {
    (void)writeAll(STDOUT_FILENO, line + "\n");
    return status;
  };
  if (kUpdatePublicKeyPem.empty()) return answer("no update signing key is built into this build", 1);
  if (versionURL.empty()) return answer(std::string(kNoURLLine), 1);
  const VersionFetch fetch = fetchVersionInfo(versionURL, kSelfTestRequestLimit);
  switch (fetch.Result) {
    case VersionFetchResult::Fetched:
      return answer(std::string(kCurrentVersion), 0);
    case VersionFetchResult::NotOk:
      return answer("version check: status " + std::to_string(fetch.Status), 1);
    case VersionFetchResult::NoAnswer:
      return answer("version check: " + fetch.Detail, 1);
    case VersionFetchResult::Undecodable:
      return answer("version check: no version document: " + fetch.Detail, 1);
  }
  return answer("version check: failed", 1);
}

}  // namespace vesk
