#pragma once
// Starting a helper process from the agent: the service manager after an
// update, and a downloaded build's self-test.

#include <sys/types.h>

#include "common/expected.hpp"

namespace vesk {

struct SpawnOptions {
  bool SearchPath = false;        // find argv[0] through PATH
  const char* Program = nullptr;  // the file to run when argv[0] names something else
  int StdinFd = -1;               // the child's standard input; -1: /dev/null
  int StdoutFd = -1;              // the child's standard output; -1: /dev/null
  bool NewProcessGroup = false;
  // The child is killed when the starting thread ends, so that a child that
  // hangs never outlives an agent that was stopped or killed.
  bool DieWithParent = false;
};

// Starts `argv` with `envp`. Standard input (unless given) and error are
// /dev/null and no
// other descriptor of the agent's reaches the child (libcurl's wakeup socket
// pairs are made without close-on-exec); its signal mask is empty and
// SIGPIPE, SIGINT and SIGTERM have their default actions, which the agent
// changes for itself. The error's message is the system's reason.
Expected<pid_t> spawnProcess(char* const argv[], char* const envp[], const SpawnOptions& options);

}  // namespace vesk
