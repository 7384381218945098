// Faults for test builds of the agent, linked only into them: a build that
// passes its self-test and then fails as the service, the way a collector
// crash or a stuck loop on one kind of host would. VESK_TEST_FAULT picks one:
//   1: the process exits with status 1 VESK_TEST_FAULT_AFTER_S seconds after
//      every start;
//   2: the main thread (the report loop) hangs that long after start;
//   3: the self-test never finishes;
//   4: the service manager never hears READY=1, as from a build made before
//      the agent spoke to it;
//   5: from VESK_TEST_FAULT_AFTER_S seconds after start, every bpf call fails
//      with EPERM, as when a later policy refuses it: the socket iterators
//      loaded at start fail in each cycle from then on.

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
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

// A filter on every thread of the process that answers bpf with EPERM.
void refuseBpf() {
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0),  // the system call's number
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_bpf, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter) != 0) {
    ::_exit(97);  // the test sees the exit instead of a quiet pass
  }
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
      if (VESK_TEST_FAULT == 5) return refuseBpf();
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
