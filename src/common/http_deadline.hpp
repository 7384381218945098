#pragma once
// The time limits of one hop, decided from clock readings alone: the
// transport's libcurl callbacks only gather the readings and act on the
// decision.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

using HopClock = std::chrono::steady_clock;

// The cause of an exchange that ran out of its time limit before the final
// answer's header arrived.
inline constexpr std::string_view kHeaderTimeoutCause =
    "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";

// Which limit ended a hop.
enum class HopLimit { None, Header, Total, Connect, TlsHandshake };

// The limits one hop runs under. The deadlines span the whole exchange;
// the connect and handshake limits apply to each new connection.
struct HopLimits {
  HopClock::time_point Start{};                          // when this hop began
  std::optional<HopClock::time_point> HeaderDeadline{};  // up to the final answer's header
  std::optional<HopClock::time_point> TotalDeadline{};   // body included
  std::chrono::milliseconds ConnectTimeout{0};           // 0: not watched
  std::chrono::milliseconds TlsHandshakeTimeout{0};      // 0: not watched
  bool Https = false;
};

// How far the hop has got.
struct HopProgress {
  bool FinalHeader = false;   // the final answer's header is complete
  bool Transferring = false;  // connected and handshaken, or on a reused connection
  std::optional<HopClock::time_point> TcpConnectedAt{};
};

// True when a connect or handshake limit is watched: only then is the
// connection's state worth reading.
bool watchesConnection(const HopLimits& limits);

// The limit that has ended the hop by `now`, if any. Through a proxy the
// handshake's time includes the CONNECT exchange.
HopLimit limitReached(const HopLimits& limits, const HopProgress& progress, HopClock::time_point now);

// The cause of a hop that `limit` ended.
std::string limitCause(HopLimit limit, bool finalHeader, std::chrono::milliseconds connectTimeout);

// libcurl's own bound over a whole hop: the earlier deadline, and the header
// deadline only when the body is never read (otherwise the progress
// callback watches it).
struct HopBound {
  std::optional<long long> Ms;  // none: unbounded; 0 or less: ended before the hop began
  HopLimit Limit = HopLimit::None;
};
HopBound hopBound(const HopLimits& limits, bool readsBody);

// libcurl's connect bound, the backstop over the connect and handshake
// limits together; 0: libcurl's default.
long long connectBackstopMs(const HopLimits& limits);

// Whether a timeout reported by libcurl is the hop bound's, not the connect
// backstop's that ran out first.
bool boundEndedHop(const HopBound& bound, long long connectBackstopMs, bool transferring);

}  // namespace vesk
