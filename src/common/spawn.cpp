/*
 * Starts a child process with stdin and stdout taken from the caller's descriptors or /dev/null,
 * and stderr always on /dev/null. All other descriptors are closed, the signal mask is emptied,
 * and SIGPIPE, SIGINT and SIGTERM go back to their defaults. spawnProcess uses posix_spawn unless
 * the child must die with its parent and no PATH search is asked for. In that case it uses fork
 * and execve. The fork path learns of an exec failure through a close-on-exec pipe: end of file
 * means the exec succeeded, and a full int carries the child's errno.
 */
#include "common/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/unique_fd.hpp"

namespace vesk {

namespace {

class SpawnSetup {
 public:
  // ok is set only when both objects initialised; the destructor frees them only then.
  SpawnSetup() {
    if (posix_spawn_file_actions_init(&actions) != 0) return;
    if (posix_spawnattr_init(&attr) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return;
    }
    ok = true;
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (!ok) return;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }

  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  bool ok = false;
};

Expected<pid_t> spawnWithPosixSpawn(char* const argv[], char* const envp[], const SpawnOptions& options) {
  SpawnSetup setup;
  if (!setup.ok) return Error{"cannot prepare the process start"};
  if (options.StdinFd >= 0) {
    posix_spawn_file_actions_adddup2(&setup.actions, options.StdinFd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (options.StdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(&setup.actions, options.StdoutFd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Closes descriptors 3 and up in the child, after the dup2 actions above have already copied the
  // caller's descriptors onto 0 and 1.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

  // Signals ignored in the parent would stay ignored across exec, and exec keeps the signal mask.
  // These flags reset both.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t emptyMask;
  sigemptyset(&emptyMask);
  posix_spawnattr_setsigmask(&setup.attr, &emptyMask);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  if (options.NewProcessGroup) {
    // Group 0 makes the child leader of a new group named by its own pid.
    posix_spawnattr_setpgroup(&setup.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&setup.attr, flags);

  const char* program = options.Program != nullptr ? options.Program : argv[0];
  pid_t pid = 0;
  const int rc = options.SearchPath ? posix_spawnp(&pid, program, &setup.actions, &setup.attr, argv, envp)
                                    : posix_spawn(&pid, program, &setup.actions, &setup.attr, argv, envp);
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) return Error{std::strerror(rc), ErrorKind::System, rc};
  return pid;
}

// Closes every descriptor from `first` on but `keep`; close_range where the
// kernel has it (5.9), else one by one up to the descriptor limit.
void closeFromExcept(int first, int keep) {
  // close_range can fail, e.g. on older kernels. The fallback then closes each descriptor up to
  // RLIMIT_NOFILE, or up to 65536 when there is no limit.
  auto closeRange = [](unsigned from, unsigned to) {
    if (from > to) return;
    if (::syscall(SYS_close_range, from, to, 0) == 0) return;
    rlimit limit{};
    const rlim_t end =
        ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 65536;
    for (rlim_t fd = from; fd <= to && fd < end; ++fd) ::close(static_cast<int>(fd));
  };
  // When keep equals first, e.g. both 3, this range is 3 to 2 and is skipped.
  closeRange(static_cast<unsigned>(first), static_cast<unsigned>(keep) - 1);
  closeRange(static_cast<unsigned>(keep) + 1, ~0U);
}

// Between fork and exec only async-signal-safe calls: the agent has other
// threads, whose locks the child inherits as they were.
[[noreturn]] void execChild(const char* program, char* const argv[], char* const envp[], const SpawnOptions& options,
                            pid_t parent, int errorFd) {
  // Sends the errno up the pipe for spawnWithFork to read, then exits with 127.
  auto fail = [errorFd](int err) {
    (void)!::write(errorFd, &err, sizeof err);
    ::_exit(127);
  };
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  // A child whose parent is already gone has been reparented, and the death signal set above would
  // never come.
  if (::getppid() != parent) ::_exit(127);  // the parent ended before the line above
  if (options.NewProcessGroup && ::setpgid(0, 0) != 0) fail(errno);
  const int in = options.StdinFd >= 0 ? options.StdinFd : ::open("/dev/null", O_RDONLY);
  const int out = options.StdoutFd >= 0 ? options.StdoutFd : ::open("/dev/null", O_WRONLY);
  const int err = ::open("/dev/null", O_WRONLY);
  if (in < 0 || out < 0 || err < 0) fail(errno);
  if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) fail(errno);
  // The opened copies go with the rest; the error pipe is close-on-exec and
  // stays open until the exec succeeds.
  closeFromExcept(STDERR_FILENO + 1, errorFd);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM}) ::signal(sig, SIG_DFL);
  sigset_t emptyMask;
  sigemptyset(&emptyMask);
  ::sigprocmask(SIG_SETMASK, &emptyMask, nullptr);
  ::execve(program, argv, envp);
  fail(errno);
  ::_exit(127);
}

Expected<pid_t> spawnWithFork(char* const argv[], char* const envp[], const SpawnOptions& options) {
  const char* program = options.Program != nullptr ? options.Program : argv[0];
  int fds[2];
  // The write end closes on a successful exec, so the parent's read then sees end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error{std::strerror(errno), ErrorKind::System, errno};
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return Error{std::strerror(errno), ErrorKind::System, errno};
  if (pid == 0) execChild(program, argv, envp, options, parent, writeEnd.get());
  // The parent must close its own copy of the write end; otherwise the read below would never see
  // end of file.
  writeEnd.reset();
  int childErr = 0;
  ssize_t n = 0;
  do {
    n = ::read(readEnd.get(), &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  // Only a full errno counts as a failed start; end of file, or any other read result, returns the
  // pid.
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    // It never ran: reap it here, it exits at once.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Error{std::strerror(childErr), ErrorKind::System, childErr};
  }
  return pid;
}

}  // namespace

Expected<pid_t> spawnProcess(char* const argv[], char* const envp[], const SpawnOptions& options) {
  // posix_spawn cannot ask for the parent-death signal, and PATH search is
  // only needed where it is not asked for.
  if (options.DieWithParent && !options.SearchPath) return spawnWithFork(argv, envp, options);
  return spawnWithPosixSpawn(argv, envp, options);
}

}  // namespace vesk
