// Entry point: choose the report URL, print the banner, turn SIGINT and
// SIGTERM into an orderly stop, and run the report loop.

#include <curl/curl.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "agent/agent.hpp"
#include "agent/build_config.hpp"
#include "common/exit_now.hpp"
#include "common/stop_signal.hpp"
#include "common/url.hpp"

namespace {

// With 0, 1 or 2 closed, the next file or socket the agent opens would take
// that number and receive the banner or log lines.
void fillStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

void writeAll(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed standard output is no reason to stop
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  fillStandardDescriptors();
  // Writes to a peer that went away must fail with EPIPE, not end the agent.
  ::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  const std::string serverURL = argc > 1 ? std::string(argv[1]) : std::string(vesk::kDefaultServerURL);
  writeAll(STDOUT_FILENO,
           "Starting Vesk Agent (Linux/Mac)...\nTarget: " + vesk::displayURL(serverURL) + "\n");

  static vesk::StopSignal stop;
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Blocked before any thread starts, so every thread inherits the mask and
  // the watcher alone takes them; the kernel's pending set is the one-slot
  // mailbox (a second signal of a kind already pending is dropped).
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::thread([stopSignals] {
    int sig = 0;
    while (sigwait(&stopSignals, &sig) != 0) {
    }
    stop.raise();
  }).detach();

  vesk::runAgent(serverURL, stop);
  // Workers and the update task are cut off, not awaited.
  vesk::exitNow(0);
}
