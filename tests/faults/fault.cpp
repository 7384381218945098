// Faults for test builds of the agent, linked only into them: a build that
// passes its self-test and then fails as the service, the way a collector
// crash or a stuck loop on one kind of host would. VESK_TEST_FAULT picks one:
//   1: the process exits with status 1 two seconds after every start;
//   2: the main thread (the report loop) hangs two seconds after start;
//   3: the self-test never finishes.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>
#include <thread>

namespace {

bool startedAsSelfTest() {
  char name[64] = {};
  const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = ::read(fd, name, sizeof name - 1);
  ::close(fd);
  return n > 0 && std::strcmp(name, "orvik-agent-self-test") == 0;
}

void hangHere(int) {
  for (;;) ::pause();
}

struct Fault {
  Fault() {
    const bool selfTest = startedAsSelfTest();
    if (VESK_TEST_FAULT == 3) {
      if (selfTest) hangHere(0);
      return;
    }
    if (selfTest) return;
    const pthread_t loop = ::pthread_self();
    std::thread([loop] {
      ::sleep(2);
      if (VESK_TEST_FAULT == 1) ::_exit(1);
      struct sigaction action {};
      action.sa_handler = hangHere;
      ::sigaction(SIGUSR1, &action, nullptr);
      ::pthread_kill(loop, SIGUSR1);
    }).detach();
  }
};

const Fault fault;

}  // namespace
