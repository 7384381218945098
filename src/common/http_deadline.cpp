/*
 * Decides a hop's time limits from clock readings alone: limitReached names the limit that has
 * ended a hop, limitCause words it, and hopBound and connectBackstopMs derive libcurl's two
 * bounds, of which boundEndedHop later tells which one fired.
 */
#include "common/http_deadline.hpp"

namespace vesk {

namespace {

long long elapsedMs(HopClock::time_point from, HopClock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

}  // namespace

bool watchesConnection(const HopLimits& limits) {
  return limits.ConnectTimeout.count() > 0 || limits.TlsHandshakeTimeout.count() > 0;
}

HopLimit limitReached(const HopLimits& limits, const HopProgress& progress, HopClock::time_point now) {
  // The deadlines are checked first, header before total, so when both have passed the header's
  // wins.
  if (!progress.FinalHeader && limits.HeaderDeadline && now >= *limits.HeaderDeadline) return HopLimit::Header;
  if (limits.TotalDeadline && now >= *limits.TotalDeadline) return HopLimit::Total;
  // Once the connection is up, or reused, the connect and handshake limits no longer apply.
  if (!watchesConnection(limits) || progress.Transferring) return HopLimit::None;
  if (!progress.TcpConnectedAt) {
    if (limits.ConnectTimeout.count() > 0 && elapsedMs(limits.Start, now) >= limits.ConnectTimeout.count()) {
      return HopLimit::Connect;
    }
  } else if (limits.Https && limits.TlsHandshakeTimeout.count() > 0 &&
             elapsedMs(*progress.TcpConnectedAt, now) >= limits.TlsHandshakeTimeout.count()) {
    return HopLimit::TlsHandshake;
  }
  return HopLimit::None;
}

std::string limitCause(HopLimit limit, bool finalHeader, std::chrono::milliseconds connectTimeout) {
  switch (limit) {
    case HopLimit::Header:
      return std::string(kHeaderTimeoutCause);
    case HopLimit::Total:
      if (!finalHeader) return std::string(kHeaderTimeoutCause);
      return "context deadline exceeded (Client.Timeout or context cancellation while reading body)";
    case HopLimit::Connect:
      return "connect timeout after " + std::to_string(connectTimeout.count()) + " ms";
    case HopLimit::TlsHandshake:
      return "TLS handshake timeout";
    case HopLimit::None:
      break;
  }
  return "timeout";
}

HopBound hopBound(const HopLimits& limits, bool readsBody) {
  HopBound bound;
  auto consider = [&](std::optional<HopClock::time_point> deadline, HopLimit kind) {
    if (!deadline) return;
    // Milliseconds from the hop's start to the deadline, 0 or less once it has passed: a deadline
    // 3000 ms into an exchange whose hop began 1000 ms in leaves 2000.
    long long left = elapsedMs(limits.Start, *deadline);
    if (!bound.Ms || left < *bound.Ms) {
      bound.Ms = left;
      bound.Limit = kind;
    }
  };
  if (!readsBody) consider(limits.HeaderDeadline, HopLimit::Header);
  consider(limits.TotalDeadline, HopLimit::Total);
  return bound;
}

long long connectBackstopMs(const HopLimits& limits) {
  long long ms = limits.ConnectTimeout.count();
  // With 5000 ms to connect and 10000 ms to handshake over https the backstop is 15000; plain http
  // ignores the handshake limit.
  if (limits.Https && ms > 0) ms += limits.TlsHandshakeTimeout.count();
  if (ms == 0 && limits.Https) ms = limits.TlsHandshakeTimeout.count();
  return ms;
}

bool boundEndedHop(const HopBound& bound, long long connectBackstopMs, bool transferring) {
  if (!bound.Ms) return false;
  // The bound fired first when no backstop was set, the connection was up, or the bound was the
  // shorter one, as 2000 against 15000.
  return connectBackstopMs == 0 || transferring || *bound.Ms <= connectBackstopMs;
}

}  // namespace vesk
