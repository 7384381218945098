#pragma once
// The service manager's readiness and watchdog protocol: one datagram per
// state to the socket in $NOTIFY_SOCKET. Without that variable nothing is
// sent, so the agent behaves the same in a shell or a container.

#include <chrono>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace vesk {

struct ServiceManagerLink {
  std::string Socket;                            // empty: not under a service manager that listens
  std::chrono::microseconds WatchdogInterval{};  // zero: no watchdog
};

// From the values of NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID (null when
// unset). The watchdog counts only when WATCHDOG_PID is unset or names `self`.
ServiceManagerLink parseServiceManagerLink(const char* notifySocket, const char* watchdogUsec, const char* watchdogPid,
                                           pid_t self);

// The link of this process, from its environment.
ServiceManagerLink serviceManagerLink();

// Sends one state ("READY=1", "WATCHDOG=1", ...). False when nothing was sent.
bool notifyServiceManager(const ServiceManagerLink& link, std::string_view state);

}  // namespace vesk
