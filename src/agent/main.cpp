// Entry point: choose the report URL, print the banner, turn SIGINT and
// SIGTERM into an orderly stop, and run the report loop.

#include <curl/curl.h>
#include <fcntl.h>
#include <malloc.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "agent/agent.hpp"
#include "agent/build_config.hpp"
#include "agent/collect_connections.hpp"
#include "agent/self_test.hpp"
#include "common/exit_now.hpp"
#include "common/file_reader.hpp"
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

}  // namespace

int main(int argc, char** argv) {
  fillStandardDescriptors();
  // One malloc arena: each collector worker is a new thread, and a per-thread
  // arena would keep its peak resident between cycles (4 MB on an idle
  // host). The agent's threads hardly allocate at the same time.
  ::mallopt(M_ARENA_MAX, 1);
  // Fixed thresholds: glibc would otherwise raise them after each big buffer
  // is freed, so that a busy host's next buffers come from heaps it keeps.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  // Writes to a peer that went away must fail with EPIPE, not end the agent.
  ::signal(SIGPIPE, SIG_IGN);
  // No host OpenSSL configuration is read: another distribution's file could
  // weaken TLS or fail to load in this build.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Only the program name selects the self-test, never the environment. A
  // URL with a password comes on standard input, out of the process list.
  if (argc > 0 && argv[0] == vesk::kSelfTestProgramName) {
    ::_exit(vesk::selfTestMain(argc > 1 ? std::string(argv[1]) : vesk::readSelfTestURL(STDIN_FILENO)));
  }

  const std::string serverURL = argc > 1 ? std::string(argv[1]) : std::string(vesk::kDefaultServerURL);
  // Every user can read the command line; the password goes out of it, in
  // place, since the argument's memory is what the kernel shows.
  if (argc > 1) {
    if (auto hidden = vesk::argumentWithoutPassword(argv[1])) {
      const std::size_t length = std::strlen(argv[1]);
      std::memcpy(argv[1], hidden->data(), hidden->size());
      std::memset(argv[1] + hidden->size(), 0, length - hidden->size());
    }
  }
  // A closed standard output is no reason to stop.
  (void)vesk::writeAll(STDOUT_FILENO,
                       "Starting Vesk Agent (Linux/Mac)...\nTarget: " + vesk::displayURL(serverURL) + "\n");

  // Before any other thread: capabilities are each thread's own, and those
  // given up here are then gone for all of them. The loop logs the line.
  (void)vesk::chooseSocketRoute();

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
