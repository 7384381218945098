// Faults for test builds of the agent, linked only into them: a build that
// passes its self-test and then fails as the service, the way a collector
// crash or a stuck loop on one kind of host would. VESK_TEST_FAULT picks one:
//   1: the process exits with status 1 VESK_TEST_FAULT_AFTER_S seconds after
//      every start;
//   2: the main thread (the report loop) hangs that long after start;
//   3: the self-test never finishes;
//   4: the service manager never hears READY=1, as from a build made before
//      the agent spoke to it.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#ifndef VESK_TEST_FAULT_AFTER_S
#define VESK_TEST_FAULT_AFTER_S 2
#endif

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
    if (VESK_TEST_FAULT == 4) {
      ::unsetenv("NOTIFY_SOCKET");
      return;
    }
    const pthread_t loop = ::pthread_self();
    // Made before main blocks the stop signals: with them blocked here too,
    // a stop reaches the agent's own watcher, not this thread.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &old);
    std::thread([loop] {
      ::sleep(VESK_TEST_FAULT_AFTER_S);
      if (VESK_TEST_FAULT == 1) ::_exit(1);
      struct sigaction action {};
      action.sa_handler = hangHere;
      ::sigaction(SIGUSR1, &action, nullptr);
      ::pthread_kill(loop, SIGUSR1);
    }).detach();
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
};

const Fault fault;

}  // namespace
