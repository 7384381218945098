/*
 * Reads the service manager's environment variables into a ServiceManagerLink and sends state
 * strings to it, one AF_UNIX datagram each. parseServiceManagerLink takes the values as arguments;
 * serviceManagerLink supplies them from getenv and getpid. notifyServiceManager sends nothing
 * while the link's Socket is empty.
 */
#include "common/service_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "common/text.hpp"
#include "common/unique_fd.hpp"

namespace vesk {

ServiceManagerLink parseServiceManagerLink(const char* notifySocket, const char* watchdogUsec, const char* watchdogPid,
                                           pid_t self) {
  ServiceManagerLink link;
  // A path or an abstract name ("@..."); anything else cannot be addressed.
  if (notifySocket != nullptr && (notifySocket[0] == '/' || notifySocket[0] == '@') &&
      std::strlen(notifySocket) < sizeof(sockaddr_un::sun_path)) {
    link.Socket = notifySocket;
  }
  // Without a usable socket a watchdog interval could never be acted on, so it is left at zero.
  if (link.Socket.empty() || watchdogUsec == nullptr) return link;
  if (watchdogPid != nullptr && *watchdogPid != '\0') {
    auto pid = parseDecimal<long long>(watchdogPid);
    // A WATCHDOG_PID that does not parse counts like one naming another process.
    if (!pid || *pid != static_cast<long long>(self)) return link;
  }
  auto usec = parseDecimal<unsigned long long>(watchdogUsec);
  // Zero or an unparsable value leaves the interval at zero, meaning no watchdog.
  if (usec && *usec > 0) link.WatchdogInterval = std::chrono::microseconds(*usec);
  return link;
}

ServiceManagerLink serviceManagerLink() {
  return parseServiceManagerLink(std::getenv("NOTIFY_SOCKET"), std::getenv("WATCHDOG_USEC"),
                                 std::getenv("WATCHDOG_PID"), ::getpid());
}

bool notifyServiceManager(const ServiceManagerLink& link, std::string_view state) {
  if (link.Socket.empty()) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, link.Socket.data(), link.Socket.size());
  // A leading '@' becomes NUL to address the abstract namespace. The length passed counts exactly
  // the name's bytes, with no terminator.
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + link.Socket.size());
  // A fresh socket for each message, closed by UniqueFd on every return path.
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  // A manager that is gone or full costs the message, never a wait.
  return ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                  reinterpret_cast<const sockaddr*>(&address), length) == static_cast<ssize_t>(state.size());
}

}  // namespace vesk
