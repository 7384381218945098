// The hop's time limits decided from fabricated clock readings.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/http_deadline.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;

// Every clock reading below is an offset from this fixed point, so no result depends on the real
// clock.
const HopClock::time_point t0 = HopClock::time_point{} + 1h;

// Gives readable names so EXPECT_STREQ shows which limit was reported when a case fails.
const char* name(HopLimit limit) {
  switch (limit) {
    case HopLimit::None:
      return "None";
    case HopLimit::Header:
      return "Header";
    case HopLimit::Total:
      return "Total";
    case HopLimit::Connect:
      return "Connect";
    case HopLimit::TlsHandshake:
      return "TlsHandshake";
  }
  return "?";
}

TEST(HopDeadline, WhichLimitHasEndedTheHop) {
  // HopLimits holds, in order: the start, header deadline, total deadline, connect timeout, TLS
  // handshake timeout and whether the hop is https. HopProgress holds whether the final header
  // arrived, whether the connection is ready, and when TCP connected.
  HopLimits deadlines{t0, t0 + 5s, t0 + 10s, 0ms, 0ms, false};
  HopLimits connecting{t0, std::nullopt, std::nullopt, 2000ms, 300ms, true};
  HopLimits plainConnecting = connecting;
  plainConnecting.Https = false;
  HopLimits handshakeOnly = connecting;
  handshakeOnly.ConnectTimeout = 0ms;
  struct Case {
    const char* name;
    HopLimits limits;
    HopProgress progress;
    std::chrono::milliseconds now;  // since t0
    HopLimit want;
  } cases[] = {
      {"before every deadline", deadlines, {}, 4999ms, HopLimit::None},
      {"header deadline reached", deadlines, {}, 5000ms, HopLimit::Header},
      {"header deadline after the final header", deadlines, {true, true, {}}, 9999ms, HopLimit::None},
      {"total deadline, header in", deadlines, {true, true, {}}, 10000ms, HopLimit::Total},
      {"both passed: the header's first", deadlines, {}, 12000ms, HopLimit::Header},
      {"deadlines hold on a live connection", deadlines, {false, true, {}}, 6000ms, HopLimit::Header},
      {"still connecting", connecting, {}, 1999ms, HopLimit::None},
      {"connect limit", connecting, {}, 2000ms, HopLimit::Connect},
      {"connected and handshaken", connecting, {false, true, {}}, 60000ms, HopLimit::None},
      {"handshaking", connecting, {false, false, t0 + 1900ms}, 2199ms, HopLimit::None},
      // The handshake's time counts from the TCP connect, not the hop's start.
      {"handshake limit", connecting, {false, false, t0 + 1900ms}, 2200ms, HopLimit::TlsHandshake},
      {"no handshake over http", plainConnecting, {false, false, t0 + 100ms}, 60000ms, HopLimit::None},
      {"handshake limit alone", handshakeOnly, {false, false, t0}, 300ms, HopLimit::TlsHandshake},
      {"connect not watched", handshakeOnly, {}, 60000ms, HopLimit::None},
      {"nothing watched", HopLimits{.Start = t0}, {}, 3600000ms, HopLimit::None},
  };
  // A deadline counts as reached at its exact instant. The header deadline stops applying once the
  // final header is in, and when both deadlines have passed the header is named. A zero timeout is
  // not watched. The handshake limit applies only over https and counts from the TCP connect, so
  // 1900 + 300 ends at 2200.
  for (const auto& c : cases) {
    EXPECT_STREQ(name(limitReached(c.limits, c.progress, t0 + c.now)), name(c.want)) << c.name;
  }
}

TEST(HopDeadline, EachLimitHasItsCause) {
  // Header and total both give the header-timeout cause until the final header arrives. After
  // that, a total timeout is reported as a body read, and the connect cause carries the timeout
  // passed in, here 1500 ms.
  const std::string whileReading =
      "context deadline exceeded (Client.Timeout or context cancellation while reading body)";
  struct Case {
    HopLimit limit;
    bool finalHeader;
    std::string cause;
  } cases[] = {
      {HopLimit::Header, false, std::string(kHeaderTimeoutCause)},
      {HopLimit::Total, false, std::string(kHeaderTimeoutCause)},
      {HopLimit::Total, true, whileReading},
      {HopLimit::Connect, false, "connect timeout after 1500 ms"},
      {HopLimit::TlsHandshake, false, "TLS handshake timeout"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(limitCause(c.limit, c.finalHeader, 1500ms), c.cause) << name(c.limit) << " " << c.finalHeader;
  }
}

TEST(HopDeadline, LibcurlsBoundIsTheEarlierDeadlineLeft) {
  struct Case {
    const char* name;
    HopLimits limits;
    bool readsBody;
    std::optional<long long> ms;
    HopLimit limit;
  } cases[] = {
      {"none", HopLimits{.Start = t0}, false, std::nullopt, HopLimit::None},
      {"header", HopLimits{.Start = t0, .HeaderDeadline = t0 + 5s}, false, 5000, HopLimit::Header},
      // While the body is read the progress callback holds the header deadline.
      {"header, body read", HopLimits{.Start = t0, .HeaderDeadline = t0 + 5s}, true, std::nullopt, HopLimit::None},
      {"total earlier", HopLimits{.Start = t0, .HeaderDeadline = t0 + 5s, .TotalDeadline = t0 + 3s}, false, 3000,
       HopLimit::Total},
      {"header earlier", HopLimits{.Start = t0, .HeaderDeadline = t0 + 5s, .TotalDeadline = t0 + 9s}, false, 5000,
       HopLimit::Header},
      {"total, body read", HopLimits{.Start = t0, .HeaderDeadline = t0 + 5s, .TotalDeadline = t0 + 9s}, true, 9000,
       HopLimit::Total},
      {"equal: the header's", HopLimits{.Start = t0, .HeaderDeadline = t0 + 5s, .TotalDeadline = t0 + 5s}, false, 5000,
       HopLimit::Header},
      // A later hop has what the earlier ones left.
      {"later hop", HopLimits{.Start = t0 + 4200ms, .HeaderDeadline = t0 + 5s}, false, 800, HopLimit::Header},
      {"already over", HopLimits{.Start = t0 + 6s, .TotalDeadline = t0 + 5s}, false, -1000, HopLimit::Total},
  };
  // The bound is the earlier remaining deadline measured from the hop's start, with ties going to
  // the header, and the header deadline is left out while the body is read. A later hop starting
  // at 4200 ms gets the 800 ms left. A start after the deadline gives a negative value rather than
  // none.
  for (const auto& c : cases) {
    HopBound bound = hopBound(c.limits, c.readsBody);
    EXPECT_EQ(bound.Ms, c.ms) << c.name;
    EXPECT_STREQ(name(bound.Limit), name(c.limit)) << c.name;
  }
}

TEST(HopDeadline, LibcurlsConnectBackstopCoversConnectAndHandshake) {
  struct Case {
    std::chrono::milliseconds connect;
    std::chrono::milliseconds handshake;
    bool https;
    long long ms;
  } cases[] = {
      {2000ms, 300ms, false, 2000}, {2000ms, 300ms, true, 2300}, {0ms, 300ms, true, 300},
      {0ms, 300ms, false, 0},       {0ms, 0ms, true, 0},
  };
  // The backstop is the connect timeout plus the handshake timeout, the latter over https only:
  // 2000 + 300 gives 2300. Over http a zero connect timeout leaves it at 0.
  for (const auto& c : cases) {
    HopLimits limits{t0, std::nullopt, std::nullopt, c.connect, c.handshake, c.https};
    EXPECT_EQ(connectBackstopMs(limits), c.ms) << c.connect.count() << " " << c.handshake.count() << " " << c.https;
  }
}

TEST(HopDeadline, ATimeoutIsTheBoundsUnlessTheShorterConnectBackstopRanOut) {
  struct Case {
    const char* name;
    HopBound bound;
    long long backstopMs;
    bool transferring;
    bool ours;
  } cases[] = {
      {"no bound", HopBound{}, 0, false, false},
      {"no backstop", HopBound{5000, HopLimit::Header}, 0, false, true},
      {"bound shorter", HopBound{1000, HopLimit::Total}, 2300, false, true},
      {"equal", HopBound{2300, HopLimit::Total}, 2300, false, true},
      {"backstop shorter, still connecting", HopBound{5000, HopLimit::Header}, 2300, false, false},
      {"backstop shorter, transferring", HopBound{5000, HopLimit::Header}, 2300, true, true},
  };
  // The timeout counts as the bound's when a bound exists and any of these holds: there is no
  // backstop, the bound is no longer than the backstop, or the transfer has begun. A shorter
  // backstop that ran out while still connecting gives false.
  for (const auto& c : cases) EXPECT_EQ(boundEndedHop(c.bound, c.backstopMs, c.transferring), c.ours) << c.name;
}

}  // namespace
}  // namespace vesk
