#include "agent/self_test.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "agent/build_config.hpp"
#include "common/file_reader.hpp"
#include "common/spawn.hpp"
#include "common/trust_store.hpp"
#include "common/unique_fd.hpp"
#include "host/host_path.hpp"

extern char** environ;

namespace vesk {

namespace {

using Clock = std::chrono::steady_clock;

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

}  // namespace

Expected<void> runSelfTest(const std::string& path, std::string_view offeredVersion,
                           std::chrono::milliseconds limit) {
  auto fail = [&](const std::string& reason) { return Error{"self-test of " + path + ": " + reason}; };

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);

  const std::string marker = std::string(kSelfTestVariable) + "=";
  std::vector<std::string> envText;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, marker.c_str(), marker.size()) != 0) envText.emplace_back(*e);
  }
  envText.push_back(marker + "1");
  std::vector<char*> envp;
  envp.reserve(envText.size() + 1);
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = path;
  char* argv[] = {program.data(), nullptr};

  // Its own process group, so that whatever it starts is ended with it.
  auto spawned = spawnProcess(argv, envp.data(), {.StdoutFd = writeEnd.get(), .NewProcessGroup = true});
  if (!spawned) return fail(spawned.error().Message);
  const pid_t pid = *spawned;
  writeEnd.reset();

  // Read until it exits or the limit passes; a child it left behind may hold
  // the pipe open, so the end of output is not awaited.
  std::string output;
  char buffer[1024];
  const auto deadline = Clock::now() + limit;
  bool exited = false;
  bool timedOut = false;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      exited = true;
    }
    const auto now = Clock::now();
    if (!exited && now >= deadline) {
      timedOut = true;
      break;
    }
    if (readEnd) {
      const int waitMs = exited ? 0 : 20;
      pollfd p{readEnd.get(), POLLIN, 0};
      if (::poll(&p, 1, waitMs) > 0) {
        const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
        if (n > 0) {
          output.append(buffer, static_cast<std::size_t>(std::min<std::size_t>(
                                    static_cast<std::size_t>(n), kSelfTestOutputBytes - output.size())));
          if (output.size() >= kSelfTestOutputBytes) readEnd.reset();  // enough: it learns by EPIPE
          continue;
        }
        if (n == 0 || (errno != EINTR && errno != EAGAIN)) readEnd.reset();
        continue;
      }
      if (exited) break;
    } else if (exited) {
      break;
    } else {
      ::usleep(20000);
    }
  }
  // The group is killed while the zombie still holds its id, so the id cannot
  // name another process's group yet.
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  if (timedOut) return fail("did not finish within " + secondsText(limit));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(statusText(status));
  const std::string_view firstLine = std::string_view(output).substr(0, output.find('\n'));
  if (firstLine != offeredVersion) {
    return fail("reports version \"" + std::string(firstLine) + "\", offered \"" + std::string(offeredVersion) + "\"");
  }
  return {};
}

int selfTestMain() {
  auto answer = [](const std::string& line, int status) {
    (void)writeAll(STDOUT_FILENO, line + "\n");
    return status;
  };
  if (!findTrustStore()) return answer(std::string(kNoTrustStoreCause), 1);
  for (const char* name : {"stat", "meminfo"}) {
    auto text = readFile(hostProcPath(name));
    if (!text) return answer(text.error().Message, 1);
  }
  return answer(std::string(kCurrentVersion), 0);
}

}  // namespace vesk
