#pragma once
// A child process that only waits to be ended: its pid names a directory in
// a fixture proc tree, so the null signal finds it alive.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vesk {

struct LiveChild {
  pid_t pid = -1;
  LiveChild() {
    pid = ::fork();
    if (pid == 0) {
      for (;;) ::pause();
    }
  }
  LiveChild(const LiveChild&) = delete;
  LiveChild& operator=(const LiveChild&) = delete;
  ~LiveChild() { end(); }
  void end() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

}  // namespace vesk
