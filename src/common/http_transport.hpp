#pragma once
// HTTP/1.1 exchanges on libcurl, shared by the report client and the update
// client. Redirects are followed here, not by libcurl, so that one deadline
// spans every hop, the proxy is chosen again for each hop and credentials
// never travel to another server.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
// The policies each exchange follows, and the causes callers compare with.
#include "common/http_deadline.hpp"
#include "common/http_header.hpp"
#include "common/http_redirect.hpp"

namespace vesk {

// The proxy for one hop's URL: "" to go direct, else the proxy's URL.
using ProxyChooser = std::function<std::string(const std::string& url)>;

// A POST body written while it is sent, for bodies too big to hold whole:
// its exact length (sent as Content-Length) and its bytes from the start
// after each Rewind.
struct HttpBodyStream {
  std::uint64_t Size = 0;
  std::function<void()> Rewind;
  // Up to `room` next bytes into `out`; fewer than asked only at the end.
  std::function<std::size_t(char* out, std::size_t room)> Read;
};

struct HttpRequest {
  std::string Method = "GET";  // "GET" or "POST"
  std::string URL;
  std::string Body;                            // POST body, sent whole with its length
  const HttpBodyStream* BodyStream = nullptr;  // when set, the POST body instead of Body
  std::vector<std::string> Headers;            // extra header lines, "Name: value"
  // Up to the final answer's header, over all hops; 0: no limit. Exact when
  // OnBody is null; otherwise watched about once a second while reading.
  std::chrono::milliseconds HeaderTimeout{0};
  // The whole exchange, body included; 0: no limit.
  std::chrono::milliseconds TotalTimeout{0};
  // Each new connection's TCP connect (name lookup included), and then its
  // TLS handshake; 0: libcurl's default. Each is watched about once a second
  // (through a proxy the handshake's time includes the CONNECT exchange);
  // libcurl's own connect bound, the two together, backs them up.
  std::chrono::milliseconds ConnectTimeout{0};
  std::chrono::milliseconds TlsHandshakeTimeout{0};
  int MaxRequests = 10;   // a redirect answer to the last one: "stopped after 10 redirects"
  ProxyChooser ProxyFor;  // empty: always direct
  // Called once with the final answer's status; false ends the exchange
  // there, successfully, without reading the body. Null: accept.
  std::function<bool(long status)> OnFinalStatus;
  // Called with each piece of the final answer's body; false stops reading
  // (a success). Null: the body is never read and the exchange ends at the
  // end of the final header.
  std::function<bool(std::string_view piece)> OnBody;
};

struct HttpAnswer {
  long Status = 0;
  // The final answer's body broke off while it was being read: the cause
  // alone, without the request's method and URL.
  std::optional<std::string> BodyError;
};

// The User-Agent of every request: "PRODUCT libcurl/VERSION (ARCH)", ARCH
// the CPU the executable is built for as uname -m names it ("x86_64",
// "aarch64"), so that an update server can offer each host the build of its
// kind; PRODUCT (the agent's name and version, when given) lets it count the
// fleet's versions.
std::string httpUserAgent(std::string_view product = {});

class HttpTransport {
 public:
  explicit HttpTransport(std::string_view product = {});
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // One exchange. The error's message is the whole text: `Post "URL": cause`,
  // `Get "URL": cause`, or `parse "URL": cause` for a URL that does not parse,
  // with a password in the URL shown as "***". A body that breaks off is no
  // failed exchange but an answer with its BodyError.
  Expected<HttpAnswer> exchange(const HttpRequest& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk
