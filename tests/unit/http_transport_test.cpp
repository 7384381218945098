// The transport against small servers on loopback: what the update client
// relies on beyond the report client's path (GET, bodies, limits, proxies).

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/http_transport.hpp"
#include "common/unique_fd.hpp"
#include "common/url.hpp"
#include "support/loopback_server.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;

using test::answer;
using test::closedPort;
using test::LoopbackServer;
using test::Received;
using test::Reply;

TEST(HttpTransport, StreamsTheFinalBodyAndReportsTheStatus) {
  LoopbackServer server([](const Received&) { return Reply{answer(200, {}, "hello world")}; });
  HttpTransport transport;
  std::string body;
  long seen = 0;
  HttpRequest request;
  request.URL = server.url("/v");
  request.OnFinalStatus = [&](long status) {
    seen = status;
    return true;
  };
  request.OnBody = [&](std::string_view piece) {
    body.append(piece);
    return true;
  };
  auto got = transport.exchange(request);
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_EQ(got->Status, 200);
  EXPECT_EQ(seen, 200);
  EXPECT_EQ(body, "hello world");
  auto arrived = server.received();
  ASSERT_EQ(arrived.size(), 1u);
  const Received& r = arrived[0];
  EXPECT_TRUE(r.head.starts_with("GET /v HTTP/1.1\r\n")) << r.head;
  // The update client sets nothing of its own: no Accept, no body fields.
  EXPECT_FALSE(r.hasField("Accept"));
  EXPECT_FALSE(r.hasField("Content-Type"));
  EXPECT_FALSE(r.hasField("Authorization"));
}

// The CPU this test binary is built for, read from its own ELF header rather
// than from the compiler's macros the transport uses.
std::string builtFor() {
  std::ifstream exe("/proc/self/exe", std::ios::binary);
  unsigned char header[20] = {};
  exe.read(reinterpret_cast<char*>(header), sizeof header);
  const int machine = header[18] | (header[19] << 8);
  return machine == 62 ? "x86_64" : machine == 183 ? "aarch64" : "machine " + std::to_string(machine);
}

TEST(HttpTransport, EveryRequestNamesTheHttpLayerAndTheBuildsCpu) {
  LoopbackServer server([](const Received&) { return Reply{answer(204)}; });
  const std::string want =
      std::string("User-Agent: libcurl/") + curl_version_info(CURLVERSION_NOW)->version + " (" + builtFor() + ")";
  EXPECT_EQ("User-Agent: " + httpUserAgent(), want);
  EXPECT_EQ("User-Agent: " + httpUserAgent("orvik-agent/1.0.2"),
            "User-Agent: orvik-agent/1.0.2 " + want.substr(std::string_view("User-Agent: ").size()));
  HttpTransport transport;
  for (const char* method : {"GET", "POST"}) {
    HttpRequest request;
    request.Method = method;
    request.URL = server.url("/v");
    request.Body = "{}";
    auto got = transport.exchange(request);
    ASSERT_TRUE(got) << got.error().Message;
  }
  auto arrived = server.received();
  ASSERT_EQ(arrived.size(), 2u);
  for (const auto& r : arrived) EXPECT_TRUE(r.has(want)) << r.head;
}

TEST(HttpTransport, ALargeBodyGoesWholeWithItsLengthAndNoExpect) {
  // libcurl asks "Expect: 100-continue" by itself above its own threshold.
  LoopbackServer server([](const Received&) { return Reply{answer(204)}; });
  HttpTransport transport;
  HttpRequest request;
  request.Method = "POST";
  request.URL = server.url("/big");
  for (int i = 0; request.Body.size() < 3 * 1024 * 1024; ++i) request.Body += std::to_string(i) + ",";
  auto got = transport.exchange(request);
  ASSERT_TRUE(got) << got.error().Message;
  auto arrived = server.received();
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(arrived[0].body, request.Body);
  EXPECT_TRUE(arrived[0].has("Content-Length: " + std::to_string(request.Body.size()))) << arrived[0].head;
  EXPECT_FALSE(arrived[0].hasField("Expect")) << arrived[0].head;
  EXPECT_FALSE(arrived[0].hasField("Transfer-Encoding")) << arrived[0].head;
  // No type of libcurl's choosing either.
  EXPECT_FALSE(arrived[0].hasField("Content-Type")) << arrived[0].head;
}

TEST(HttpTransport, AnUnreadBodyEndsItsConnectionAndAnEmptyOneKeepsIt) {
  struct Case {
    std::string reply;
    bool readBody;
    int connectionsForTwo;
  } cases[] = {
      {answer(200, {}, "ignored body"), false, 2},
      {answer(200, {"Transfer-Encoding: chunked"}, "5\r\nhello\r\n0\r\n\r\n"), false, 2},
      {answer(204), false, 1},
      {answer(500), false, 1},
      {answer(200, {}, "read"), true, 1},
  };
  for (const auto& c : cases) {
    LoopbackServer server([&](const Received&) { return Reply{c.reply}; });
    HttpTransport transport;
    HttpRequest request;
    request.URL = server.url("/r");
    if (c.readBody) request.OnBody = [](std::string_view) { return true; };
    for (int i = 0; i < 2; ++i) {
      auto got = transport.exchange(request);
      ASSERT_TRUE(got) << got.error().Message;
    }
    EXPECT_EQ(server.connections(), c.connectionsForTwo) << c.reply;
  }
}

TEST(HttpTransport, StatusCallbackCanEndTheExchangeBeforeTheBody) {
  LoopbackServer server([](const Received&) { return Reply{answer(404, {}, "not found page")}; });
  HttpTransport transport;
  bool bodyCalled = false;
  HttpRequest request;
  request.URL = server.url("/r");
  request.OnFinalStatus = [](long status) { return status == 200; };
  request.OnBody = [&](std::string_view) { return bodyCalled = true; };
  auto got = transport.exchange(request);
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_EQ(got->Status, 404);
  EXPECT_FALSE(bodyCalled);
}

TEST(HttpTransport, RedirectsChangeMethodBodyAndRefererByStatus) {
  struct Case {
    int status;
    const char* secondLine;
    bool secondHasBody;
  } cases[] = {
      {301, "GET /next HTTP/1.1", false}, {302, "GET /next HTTP/1.1", false}, {303, "GET /next HTTP/1.1", false},
      {307, "POST /next HTTP/1.1", true}, {308, "POST /next HTTP/1.1", true},
  };
  for (const auto& c : cases) {
    LoopbackServer server([&](const Received& r) {
      if (r.head.starts_with("POST /first")) return Reply{answer(c.status, {"Location: /next"}, "moved")};
      return Reply{answer(200)};
    });
    HttpTransport transport;
    HttpRequest request;
    request.Method = "POST";
    request.URL = server.url("/first", "u:p@");
    request.Body = "{\"a\":1}";
    request.Headers = {"Content-Type: application/json"};
    auto got = transport.exchange(request);
    ASSERT_TRUE(got) << got.error().Message;
    EXPECT_EQ(got->Status, 200);
    auto seen = server.received();
    ASSERT_EQ(seen.size(), 2u) << c.status;
    const Received& second = seen[1];
    EXPECT_TRUE(second.head.starts_with(std::string(c.secondLine) + "\r\n")) << second.head;
    EXPECT_TRUE(second.has("Referer: " + server.url("/first"))) << second.head;
    EXPECT_TRUE(second.hasField("Authorization")) << "a relative Location keeps the credentials";
    if (c.secondHasBody) {
      EXPECT_EQ(second.body, "{\"a\":1}");
      EXPECT_TRUE(second.has("Content-Type: application/json")) << second.head;
      EXPECT_TRUE(second.has("Content-Length: 7")) << second.head;
    } else {
      EXPECT_EQ(second.body, "");
      EXPECT_FALSE(second.hasField("Content-Type")) << second.head;
      EXPECT_FALSE(second.hasField("Content-Length")) << second.head;
    }
  }
}

TEST(HttpTransport, ARedirectWithoutLocationIsTheFinalAnswer) {
  LoopbackServer server([](const Received&) { return Reply{answer(302)}; });
  HttpTransport transport;
  HttpRequest request;
  request.URL = server.url("/r");
  auto got = transport.exchange(request);
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_EQ(got->Status, 302);
  EXPECT_EQ(server.received().size(), 1u);
}

TEST(HttpTransport, StopsWhenTheLastAllowedRequestIsRedirectedAgain) {
  LoopbackServer server([](const Received&) { return Reply{answer(302, {"Location: /loop"})}; });
  HttpTransport transport;
  HttpRequest request;
  request.URL = server.url("/loop");
  request.MaxRequests = 3;
  auto got = transport.exchange(request);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message, "Get \"" + server.url("/loop") + "\": stopped after 3 redirects");
  EXPECT_EQ(server.received().size(), 3u);
}

// Credentials from the first URL go on only to the same scheme, host and
// port; a Location with a user part of its own brings its own. (The scheme
// change is tested end to end against a server that speaks both.)
TEST(HttpTransport, RedirectsKeepCredentialsOnlyOnTheSameServer) {
  enum class Target { Same, OtherPort, OtherHost };
  struct Case {
    const char* name;
    Target target;
    bool relative;
    const char* userinfo;       // of the Location
    const char* authorization;  // expected on the second hop; null: none
  } cases[] = {
      {"same server, relative", Target::Same, true, "", "Basic dTpzZWNyZXQ="},
      {"same server, absolute", Target::Same, false, "", "Basic dTpzZWNyZXQ="},
      {"another port", Target::OtherPort, false, "", nullptr},
      {"another host, same port", Target::OtherHost, false, "", nullptr},
      {"another port, own user part", Target::OtherPort, false, "v:other@", "Basic djpvdGhlcg=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string location;
    auto handler = [&](const Received& r) {
      if (r.head.starts_with("POST /here ")) return Reply{answer(307, {"Location: " + location})};
      return Reply{answer(200)};
    };
    LoopbackServer start(handler);
    LoopbackServer otherPort(handler);
    // 127.0.0.2 is loopback too: another host on the very same port.
    LoopbackServer otherHost(handler, "127.0.0.2", start.port());
    LoopbackServer& reached = c.target == Target::Same ? start : c.target == Target::OtherPort ? otherPort : otherHost;
    location = c.relative ? "/next" : reached.url("/next", c.userinfo);

    HttpTransport transport;
    HttpRequest request;
    request.Method = "POST";
    request.URL = start.url("/here", "u:secret@");
    request.Body = "x";
    auto got = transport.exchange(request);
    ASSERT_TRUE(got) << got.error().Message;
    EXPECT_EQ(got->Status, 200);
    ASSERT_FALSE(start.received().empty());
    EXPECT_TRUE(start.received().front().has("Authorization: Basic dTpzZWNyZXQ="));
    auto seen = reached.received();
    ASSERT_EQ(seen.size(), c.target == Target::Same ? 2u : 1u);
    const Received& hop = seen.back();
    EXPECT_TRUE(hop.head.starts_with("POST /next HTTP/1.1\r\n")) << hop.head;
    EXPECT_EQ(hop.body, "x");
    if (c.authorization) {
      EXPECT_TRUE(hop.has(std::string("Authorization: ") + c.authorization)) << hop.head;
    } else {
      EXPECT_FALSE(hop.hasField("Authorization")) << hop.head;
    }
  }
}

TEST(HttpTransport, ChoosesTheProxyPerHopAndDropsCredentialsForAnotherServer) {
  // The proxy answers in place of the second server, which it never reaches.
  LoopbackServer proxy([](const Received&) { return Reply{answer(200)}; });
  LoopbackServer other([](const Received&) { return Reply{answer(500)}; });
  LoopbackServer first([&](const Received&) { return Reply{answer(307, {"Location: " + other.url("/there")})}; });
  HttpTransport transport;
  std::vector<std::string> asked;
  HttpRequest request;
  request.Method = "POST";
  request.URL = first.url("/here", "u:secret@");
  request.Body = "x";
  request.ProxyFor = [&](const std::string& url) {
    asked.push_back(url);
    return url.find("/there") != std::string::npos ? proxy.url("") : std::string();
  };
  auto got = transport.exchange(request);
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_EQ(got->Status, 200);
  EXPECT_EQ(asked, (std::vector<std::string>{first.url("/here", "u:secret@"), other.url("/there")}));
  ASSERT_EQ(first.received().size(), 1u);
  EXPECT_TRUE(first.received()[0].hasField("Authorization"));
  auto proxied = proxy.received();
  ASSERT_EQ(proxied.size(), 1u);
  const Received& viaProxy = proxied[0];
  EXPECT_TRUE(viaProxy.head.starts_with("POST " + other.url("/there") + " HTTP/1.1\r\n")) << viaProxy.head;
  EXPECT_FALSE(viaProxy.hasField("Authorization")) << viaProxy.head;
  EXPECT_EQ(viaProxy.body, "x");
  EXPECT_TRUE(other.received().empty());
}

TEST(HttpTransport, FailuresNameTheMethodTheURLAndTheCause) {
  LoopbackServer stalls([](const Received&) { return Reply{"", false, true}; });
  LoopbackServer cutHeader([](const Received&) { return Reply{"HTTP/1.1 200 OK\r\nContent-Le", true, false}; });
  LoopbackServer toFtp([](const Received&) { return Reply{answer(301, {"Location: ftp://127.0.0.1/x"})}; });
  LoopbackServer toPortZero([](const Received&) { return Reply{answer(301, {"Location: http://127.0.0.1:0/x"})}; });
  const int refusedPort = closedPort();
  const std::string refused = "http://u:pw@127.0.0.1:" + std::to_string(refusedPort) + "/";
  auto get = [](std::string url, std::chrono::milliseconds header, std::chrono::milliseconds total, bool body) {
    HttpRequest r;
    r.URL = std::move(url);
    r.HeaderTimeout = header;
    r.TotalTimeout = total;
    if (body) r.OnBody = [](std::string_view) { return true; };
    return r;
  };
  HttpRequest post = get(refused, 0ms, 0ms, false);
  post.Method = "POST";
  HttpRequest postEmpty = get("", 0ms, 0ms, false);
  postEmpty.Method = "POST";

  struct Case {
    const char* name;
    HttpRequest request;
    std::string prefix;  // the whole text up to the cause
    std::string cause;   // the whole cause, or its beginning when it ends in "*"
  } cases[] = {
      {"header limit", get(stalls.url("/s"), 300ms, 0ms, false),
       "Get \"" + stalls.url("/s") + "\": ", std::string(kHeaderTimeoutCause)},
      {"header limit while reading bodies", get(stalls.url("/s"), 300ms, 0ms, true),
       "Get \"" + stalls.url("/s") + "\": ", std::string(kHeaderTimeoutCause)},
      {"header cut short", get(cutHeader.url("/c"), 0ms, 0ms, false),
       "Get \"" + cutHeader.url("/c") + "\": ", "unexpected EOF in the answer's header"},
      {"redirect to ftp", get(toFtp.url("/f"), 0ms, 0ms, false),
       "Get \"" + toFtp.url("/f") + "\": ", "redirect to \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      // A port that names no TCP port parses; the request fails.
      {"port above 65535", get("http://u:pw@127.0.0.1:99999/", 0ms, 0ms, false),
       "Get \"http://u:***@127.0.0.1:99999/\": ", "port 99999 is out of range"},
      {"port 0", get("http://127.0.0.1:0/", 0ms, 0ms, false),
       "Get \"http://127.0.0.1:0/\": ", "port 0 is out of range"},
      {"redirect to port 0", get(toPortZero.url("/z"), 0ms, 0ms, false),
       "Get \"" + toPortZero.url("/z") + "\": ", "port 0 is out of range"},
      {"refused", post, "Post \"" + displayURL(refused) + "\": ",
       "Failed to connect to 127.0.0.1 port " + std::to_string(refusedPort) + " after *"},
      {"no scheme", get("--help", 0ms, 0ms, false), "Get \"--help\": ", "unsupported protocol scheme \"\""},
      {"empty", postEmpty, "Post \"\": ", "unsupported protocol scheme \"\""},
      {"unparsable", get("://h/x", 0ms, 0ms, false), "parse \"://h/x\": ", "missing protocol scheme"},
  };
  for (auto& c : cases) {
    HttpTransport transport;
    auto got = transport.exchange(c.request);
    ASSERT_FALSE(got) << c.name;
    const std::string& text = got.error().Message;
    EXPECT_TRUE(text.starts_with(c.prefix)) << c.name << ": " << text;
    const std::string cause = text.substr(std::min(c.prefix.size(), text.size()));
    if (c.cause.ends_with('*')) {
      EXPECT_TRUE(cause.starts_with(c.cause.substr(0, c.cause.size() - 1))) << c.name << ": " << text;
    } else {
      EXPECT_EQ(cause, c.cause) << c.name;
    }
    EXPECT_EQ(text.find("pw@"), std::string::npos) << text;
  }
}

// The answer has arrived; only its body failed, and that cause comes alone.
TEST(HttpTransport, ABodyThatBreaksOffIsAnAnswerWithItsCause) {
  LoopbackServer slowBody([](const Received&) {
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhello", false, true};
  });
  LoopbackServer closes([](const Received&) {
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhello", true, false};
  });
  struct Case {
    const char* name;
    std::string url;
    std::chrono::milliseconds total;
    std::string cause;
  } cases[] = {
      {"total limit in the body", slowBody.url("/b"), 300ms,
       "context deadline exceeded (Client.Timeout or context cancellation while reading body)"},
      {"closed in the body", closes.url("/b"), 0ms, "transfer closed with 95 bytes remaining to read"},
  };
  for (const auto& c : cases) {
    HttpTransport transport;
    HttpRequest request;
    request.URL = c.url;
    request.TotalTimeout = c.total;
    std::string body;
    request.OnBody = [&](std::string_view piece) {
      body.append(piece);
      return true;
    };
    auto got = transport.exchange(request);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message;
    EXPECT_EQ(got->Status, 200) << c.name;
    EXPECT_EQ(got->BodyError, c.cause) << c.name;
    EXPECT_EQ(body, "hello") << c.name;
  }
}

// libcurl leaves a scheme's default port out of "Host"; a written port goes
// as written. Through a proxy, so that port 80 needs no listener of ours.
TEST(HttpTransport, HostFieldKeepsAWrittenPort) {
  LoopbackServer proxy([](const Received&) { return Reply{answer(204)}; });
  const std::pair<std::string, std::string> cases[] = {
      {"http://h:80/api/report", "h:80"}, {"http://u:p@Reports.Example:080/x", "Reports.Example:080"},
      {"http://h:8080/", "h:8080"},       {"http://h/api/report", "h"},
      {"http://h:/api/report", "h"},      {"http://[FE80::1%25Eth0]:080/x", "[FE80::1]:080"},
  };
  for (const auto& [url, host] : cases) {
    HttpTransport transport;
    HttpRequest request;
    request.Method = "POST";
    request.URL = url;
    request.ProxyFor = [&](const std::string&) { return proxy.url(""); };
    auto got = transport.exchange(request);
    ASSERT_TRUE(got) << url << ": " << got.error().Message;
  }
  auto arrived = proxy.received();
  ASSERT_EQ(arrived.size(), std::size(cases));
  for (std::size_t i = 0; i < arrived.size(); ++i) {
    const std::string& head = arrived[i].head;
    EXPECT_TRUE(arrived[i].has("Host: " + cases[i].second)) << cases[i].first << "\n" << head;
    const auto first = head.find("\r\nHost:");
    EXPECT_EQ(head.find("\r\nHost:", first + 1), std::string::npos) << head;
  }
}

// RFC 6874: a zone id names an interface of this host and is not sent.
// With a written port "Host" is ours to write; without one libcurl writes
// it, so that form needs [::1]:80 and root.
TEST(HttpTransport, HostFieldLeavesOutAnIPv6ZoneId) {
  auto ok = [](const Received&) { return Reply{answer(204)}; };
  LoopbackServer anyPort(ok, "::1");
  LoopbackServer port80(ok, "::1", 80);
  if (int e = anyPort.bindErrno() != 0 ? anyPort.bindErrno() : port80.bindErrno(); e != 0) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string_view(ci) == "true") FAIL() << "cannot listen on ::1: " << std::strerror(e);
    GTEST_SKIP() << "cannot listen on [::1]:80 (needs root): " << std::strerror(e);
  }
  const std::string port = std::to_string(anyPort.port());
  const struct {
    std::string url;
    std::string host;
    LoopbackServer* server;
  } cases[] = {
      {"http://[::1%25lo]:" + port + "/api/report", "[::1]:" + port, &anyPort},
      {"http://[::1%25lo]/api/report", "[::1]", &port80},
      {"http://[::1%25lo]:080/api/report", "[::1]:080", &port80},
  };
  for (const auto& c : cases) {
    HttpTransport transport;
    HttpRequest request;
    request.Method = "POST";
    request.URL = c.url;
    auto got = transport.exchange(request);
    ASSERT_TRUE(got) << c.url << ": " << got.error().Message;
    auto arrived = c.server->received();
    ASSERT_FALSE(arrived.empty()) << c.url;
    const std::string& head = arrived.back().head;
    EXPECT_TRUE(arrived.back().has("Host: " + c.host)) << c.url << "\n" << head;
    EXPECT_EQ(head.find('%'), std::string::npos) << head;
  }
}

TEST(HttpTransport, BoundsATlsHandshakeThatNeverStarts) {
  // Accepts the connection and never answers the client's hello.
  LoopbackServer silent([](const Received&) { return Reply{}; });
  HttpTransport transport;
  HttpRequest request;
  request.URL = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
  request.ConnectTimeout = 20s;
  request.TlsHandshakeTimeout = 300ms;
  auto got = transport.exchange(request);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message, "Get \"" + request.URL + "\": TLS handshake timeout");
}

int openDescriptors() {
  int count = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++count;
    ::closedir(d);
  }
  return count;
}

TEST(HttpTransport, DescriptorsAndMemoryStayFlatOverThousandsOfExchanges) {
  // Each kind leaves the connection in another state: reused, ended unread,
  // cut inside the header, or failed after a redirect.
  const std::string kinds[] = {
      answer(204),
      answer(200, {}, std::string(64 * 1024, 'x')),
      "HTTP/1.1 200 OK\r\nContent-Le",
      answer(302, {"Location: /again"}),
  };
  LoopbackServer server([&](const Received& r) {
    if (r.head.starts_with("POST /again") || r.head.starts_with("GET /again"))
      return Reply{answer(302, {"Location: /again"})};
    std::size_t kind = std::stoul(r.head.substr(r.head.find("/k") + 2, 1));
    return Reply{kinds[kind], kind == 2, false};
  });
  server.stopRecording();
  HttpTransport transport;
  auto round = [&](int rounds) {
    for (int i = 0; i < rounds; ++i) {
      HttpRequest request;
      request.Method = "POST";
      request.URL = server.url("/k" + std::to_string(i % 4), "u:p@");
      request.Body = std::string(1000, 'b');
      request.HeaderTimeout = 5s;
      request.MaxRequests = 3;
      auto got = transport.exchange(request);
      ASSERT_EQ(got.ok(), i % 4 < 2) << i << ": " << (got ? "" : got.error().Message);
    }
  };
  round(200);  // libcurl's caches and the TLS library fill up once
  const int fdsBefore = openDescriptors();
  const std::size_t heapBefore = mallinfo2().uordblks;
  round(2000);
  EXPECT_LE(openDescriptors(), fdsBefore + 1);  // at most one live connection more
  // A leak of one request or answer per exchange would be megabytes.
  EXPECT_LT(mallinfo2().uordblks, heapBefore + 256 * 1024);
}

}  // namespace
}  // namespace vesk
