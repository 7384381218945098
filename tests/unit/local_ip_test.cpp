/*
 * Tests getLocalIP against the live system. On a host with a route, the result must equal the
 * source address the ip tool reports for the route to 8.8.8.8. In a fresh network namespace with
 * no route, it must fall back to 127.0.0.1. That case runs in a forked child, which sends its
 * answer back through a pipe.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/unique_fd.hpp"
#include "host/local_ip.hpp"

namespace vesk {
namespace {

// The "src" word of `ip route get 8.8.8.8`, or "" when there is no route.
std::string routeSource() {
  // stderr is discarded, so a missing tool or a missing route just leaves the output without a "
  // src " field.
  FILE* pipe = ::popen("ip -4 route get 8.8.8.8 2>/dev/null", "r");
  if (pipe == nullptr) return "";
  std::string out;
  char buf[512];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  std::size_t at = out.find(" src ");
  if (at == std::string::npos) return "";
  at += 5;
  // Takes the word after " src " up to the next space or newline. If neither follows, the npos
  // length still yields the rest of the output.
  return out.substr(at, out.find_first_of(" \n", at) - at);
}

TEST(LocalIP, IsTheSourceAddressOfTheRouteTo8888) {
  const std::string expected = routeSource();
  // Without a route, only the fallback value can be checked.
  if (expected.empty()) {
    EXPECT_EQ(getLocalIP(), "127.0.0.1");
    GTEST_SKIP() << "no IPv4 route to 8.8.8.8 on this host: only the fallback was checked";
  }
  EXPECT_EQ(getLocalIP(), expected);
}

TEST(LocalIP, FallsBackWithoutARoute) {
  // A child in a new network namespace has only a down loopback: no route.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  pid_t child = ::fork();
  ASSERT_GE(child, 0) << std::strerror(errno);
  if (child == 0) {
    readEnd.reset();
    std::string answer =
        ::unshare(CLONE_NEWNET) == 0 ? "ip " + getLocalIP() : std::string("unshare failed: ") + std::strerror(errno);
    // The child exits with 0 only if the whole answer went into the pipe. _exit skips the
    // inherited atexit handlers.
    ssize_t written = ::write(writeEnd.get(), answer.data(), answer.size());
    ::_exit(written == static_cast<ssize_t>(answer.size()) ? 0 : 1);
  }
  // The parent must drop its own write end; otherwise read never returns 0 and the loop blocks
  // after the child exits.
  writeEnd.reset();
  std::string answer;
  char buf[256];
  for (ssize_t n; (n = ::read(readEnd.get(), buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << answer;
  // The "unshare failed" prefix means no namespace could be made, which is a skip rather than a
  // failure.
  if (answer.rfind("unshare failed", 0) == 0) {
    GTEST_SKIP() << "cannot make a network namespace here (needs root): " << answer;
  }
  EXPECT_EQ(answer, "ip 127.0.0.1");
}

}  // namespace
}  // namespace vesk
