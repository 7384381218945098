#include "common/http_transport.hpp"

#include <curl/curl.h>

#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include "common/host_path.hpp"
#include "common/trust_store.hpp"
#include "common/url.hpp"

namespace vesk {

namespace {

using Clock = std::chrono::steady_clock;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

bool appendHeader(HeaderList& list, const std::string& line) {
  curl_slist* head = curl_slist_append(list.get(), line.c_str());
  if (head == nullptr) return false;
  (void)list.release();
  list.reset(head);
  return true;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i];
    char b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Which limit ended a hop.
enum class Limit { None, Header, Total, Connect, TlsHandshake };

// One request and its answer, as seen by libcurl's callbacks. They run inside
// libcurl's C frames, so nothing is thrown through them: a failure of ours is
// caught there and carried out here.
struct Hop {
  const HttpRequest* request = nullptr;
  CURL* curl = nullptr;
  bool https = false;
  Clock::time_point start;
  std::optional<Clock::time_point> headerDeadline;
  std::optional<Clock::time_point> totalDeadline;

  long status = 0;
  std::string location;
  std::optional<long long> contentLength;
  bool chunked = false;

  bool redirect = false;    // a redirect answer to follow; its body is not read
  bool finalHeader = false;  // the final answer's header is complete
  bool readBody = false;
  bool stoppedOnPurpose = false;  // our own abort, a completed exchange
  Limit limitHit = Limit::None;
  const std::vector<int>* dialing = nullptr;  // sockets opened for this hop
  std::optional<Clock::time_point> tcpConnectedAt;
  std::string callbackError;
};

void startAnswer(Hop& hop, std::string_view statusLine) {
  hop.status = 0;
  hop.location.clear();
  hop.contentLength.reset();
  hop.chunked = false;
  std::size_t space = statusLine.find(' ');
  if (space == std::string_view::npos) return;
  std::string_view code = statusLine.substr(space + 1, 3);
  long status = 0;
  auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
  if (ec == std::errc{} && end == code.data() + code.size() && code.size() == 3) hop.status = status;
}

bool answerHasBody(const Hop& hop) {
  if (hop.status == 204 || hop.status == 304) return false;
  if (hop.chunked) return true;
  if (hop.contentLength) return *hop.contentLength != 0;
  return true;  // delimited by the end of the connection
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const std::size_t n = size * count;
  if (hop.finalHeader || hop.redirect) return n;  // trailers of a chunked body
  std::string_view line = trim(std::string_view(data, n));

  if (line.starts_with("HTTP/")) {
    startAnswer(hop, line);
    return n;
  }
  if (!line.empty()) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim(line.substr(colon + 1));
    auto is = [&](std::string_view want) { return name.size() == want.size() && startsWithNoCase(name, want); };
    if (is("Location")) {
      hop.location = std::string(value);
    } else if (is("Content-Length")) {
      long long length = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (ec == std::errc{} && end == value.data() + value.size()) hop.contentLength = length;
    } else if (is("Transfer-Encoding")) {
      hop.chunked = !value.empty();
    }
    return n;
  }

  // The blank line that ends one answer's header.
  if (hop.status >= 100 && hop.status < 200) return n;  // an interim answer; the real one follows
  bool keepReading = false;
  if (isFollowedRedirect(hop.status) && !hop.location.empty()) {
    hop.redirect = true;
  } else {
    hop.finalHeader = true;
    try {
      bool accepted = !hop.request->onFinalStatus || hop.request->onFinalStatus(hop.status);
      keepReading = accepted && hop.request->onBody != nullptr;
    } catch (const std::exception& e) {
      hop.callbackError = e.what();
      return 0;
    } catch (...) {
      hop.callbackError = "status callback failed";
      return 0;
    }
    hop.readBody = keepReading;
  }
  if (!keepReading && answerHasBody(hop)) {
    // Ending here leaves the body unread; libcurl then closes the connection
    // instead of handing a half-read one to the next request.
    hop.stoppedOnPurpose = true;
    return 0;
  }
  return n;
}

std::size_t onData(char* data, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const std::size_t n = size * count;
  if (!hop.readBody) {
    hop.stoppedOnPurpose = true;
    return 0;
  }
  try {
    if (!hop.request->onBody(std::string_view(data, n))) {
      hop.stoppedOnPurpose = true;
      return 0;
    }
  } catch (const std::exception& e) {
    hop.callbackError = e.what();
    return 0;
  } catch (...) {
    hop.callbackError = "body callback failed";
    return 0;
  }
  return n;
}

long long elapsedMs(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Called by libcurl at least about once a second, also while it waits.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& hop = *static_cast<Hop*>(user);
  const auto now = Clock::now();
  if (!hop.finalHeader && hop.headerDeadline && now >= *hop.headerDeadline) {
    hop.limitHit = Limit::Header;
    return 1;
  }
  if (hop.totalDeadline && now >= *hop.totalDeadline) {
    hop.limitHit = Limit::Total;
    return 1;
  }
  const auto& request = *hop.request;
  if (request.connectTimeout.count() <= 0 && request.tlsHandshakeTimeout.count() <= 0) return 0;
  // libcurl's own connect time is only set once TLS is up too, so the moment
  // TCP connects is taken from the sockets themselves.
  curl_off_t pretransferUs = 0;
  curl_easy_getinfo(hop.curl, CURLINFO_PRETRANSFER_TIME_T, &pretransferUs);
  if (pretransferUs != 0) return 0;  // connected and handshaken, or reused
  if (!hop.tcpConnectedAt) {
    for (int fd : *hop.dialing) {
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
        hop.tcpConnectedAt = now;
        break;
      }
    }
  }
  if (!hop.tcpConnectedAt) {
    if (request.connectTimeout.count() > 0 && elapsedMs(hop.start, now) >= request.connectTimeout.count()) {
      hop.limitHit = Limit::Connect;
      return 1;
    }
  } else if (hop.https && request.tlsHandshakeTimeout.count() > 0 &&
             elapsedMs(*hop.tcpConnectedAt, now) >= request.tlsHandshakeTimeout.count()) {
    // Through a proxy this also covers its CONNECT exchange.
    hop.limitHit = Limit::TlsHandshake;
    return 1;
  }
  return 0;
}

curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& dialing = *static_cast<std::vector<int>*>(user);
  // Close-on-exec: the update task starts other programs.
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  dialing.push_back(fd);
  return fd;
}

int onCloseSocket(void* user, curl_socket_t fd) {
  auto& dialing = *static_cast<std::vector<int>*>(user);
  std::erase(dialing, fd);
  return ::close(fd);
}

std::string limitCause(Limit limit, const Hop& hop) {
  switch (limit) {
    case Limit::Header:
      return std::string(kHeaderTimeoutCause);
    case Limit::Total:
      if (!hop.finalHeader) return std::string(kHeaderTimeoutCause);
      return "context deadline exceeded (Client.Timeout or context cancellation while reading body)";
    case Limit::Connect:
      return "connect timeout after " + std::to_string(hop.request->connectTimeout.count()) + " ms";
    case Limit::TlsHandshake:
      return "TLS handshake timeout";
    case Limit::None:
      break;
  }
  return "timeout";
}

bool isBodyHeader(std::string_view line) {
  return startsWithNoCase(line, "Content-Type:") || startsWithNoCase(line, "Content-Length:");
}

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

RedirectStep methodAfterRedirect(long status, std::string_view method) {
  if (status == 307 || status == 308) return RedirectStep{std::string(method), true};
  return RedirectStep{"GET", false};
}

std::string basicAuthorization(std::string_view user, std::string_view password) {
  std::string plain(user);
  plain += ':';
  plain.append(password);
  std::string out = "Basic ";
  for (std::size_t i = 0; i < plain.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(plain[i]) << 16;
    if (i + 1 < plain.size()) v |= static_cast<unsigned char>(plain[i + 1]) << 8;
    if (i + 2 < plain.size()) v |= static_cast<unsigned char>(plain[i + 2]);
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += i + 1 < plain.size() ? kBase64[(v >> 6) & 63] : '=';
    out += i + 2 < plain.size() ? kBase64[v & 63] : '=';
  }
  return out;
}

struct HttpTransport::Impl {
  // Sockets libcurl opened for the current hop and has not closed.
  std::vector<int> dialing;
  // Declared after `dialing`: the handle's cached connections are closed
  // through onCloseSocket while it is destroyed.
  std::unique_ptr<CURL, CurlDeleter> curl{curl_easy_init()};
  std::string userAgent;

  Impl() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    userAgent = std::string("libcurl/") + (info && info->version ? info->version : "");
  }

  struct HopPlan {
    std::string url;  // without its user part
    std::string hostHeader;  // empty: libcurl's own
    std::string method;
    bool withBody = false;
    std::optional<std::pair<std::string, std::string>> credentials;
    std::optional<std::string> referer;
    std::string proxy;
  };

  struct HopOutcome {
    long status = 0;
    bool redirect = false;
    std::string location;
    std::optional<std::string> bodyError;
  };

  Expected<HopOutcome> perform(const HttpRequest& request, const HopPlan& plan, bool https,
                               std::optional<Clock::time_point> headerDeadline,
                               std::optional<Clock::time_point> totalDeadline) {
    CURL* c = curl.get();
    Hop hop;
    hop.request = &request;
    hop.curl = c;
    hop.https = https;
    hop.start = Clock::now();
    hop.headerDeadline = headerDeadline;
    hop.totalDeadline = totalDeadline;
    dialing.clear();
    hop.dialing = &dialing;

    // The hard bound of this hop: the header deadline ends it too when the
    // body is never read; otherwise the progress callback watches it.
    std::optional<long long> limitMs;
    Limit limitKind = Limit::None;
    auto consider = [&](std::optional<Clock::time_point> deadline, Limit kind) {
      if (!deadline) return;
      long long left = elapsedMs(hop.start, *deadline);
      if (!limitMs || left < *limitMs) {
        limitMs = left;
        limitKind = kind;
      }
    };
    if (!request.onBody) consider(headerDeadline, Limit::Header);
    consider(totalDeadline, Limit::Total);
    if (limitMs && *limitMs <= 0) return Error{limitCause(limitKind, hop)};

    HeaderList headers;
    bool hasContentType = false;
    bool listOk = true;
    if (!plan.hostHeader.empty()) listOk = appendHeader(headers, "Host: " + plan.hostHeader);
    for (const auto& line : request.headers) {
      if (!plan.withBody && isBodyHeader(line)) continue;
      hasContentType = hasContentType || startsWithNoCase(line, "Content-Type:");
      listOk = listOk && appendHeader(headers, line);
    }
    // libcurl's own additions that are not ours to send.
    listOk = listOk && appendHeader(headers, "Accept:") && appendHeader(headers, "Expect:");
    if (plan.withBody && !hasContentType) listOk = listOk && appendHeader(headers, "Content-Type:");
    if (plan.credentials) {
      listOk = listOk && appendHeader(headers, "Authorization: " + basicAuthorization(plan.credentials->first,
                                                                                      plan.credentials->second));
    }
    if (plan.referer) listOk = listOk && appendHeader(headers, "Referer: " + *plan.referer);
    if (!listOk) return Error{"out of memory"};

    // Searched at every hop: a bundle installed after the agent started counts.
    std::optional<TrustStore> trust;
    if (https || startsWithNoCase(plan.proxy, "https:")) {
      trust = findTrustStore();
      if (!trust) return Error{std::string(kNoTrustStoreCause)};
    }

    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_reset(c);  // keeps the live connections for reuse
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(c, CURLOPT_URL, plan.url.c_str());
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Always explicit, so that libcurl never consults proxy variables itself.
    curl_easy_setopt(c, CURLOPT_PROXY, plan.proxy.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (trust) {
      // libcurl is built without a default store: these are the only CAs.
      const char* file = trust->CAFile.empty() ? nullptr : trust->CAFile.c_str();
      const char* dir = trust->CADir.empty() ? nullptr : trust->CADir.c_str();
      curl_easy_setopt(c, CURLOPT_CAINFO, file);
      curl_easy_setopt(c, CURLOPT_CAPATH, dir);
      curl_easy_setopt(c, CURLOPT_PROXY_CAINFO, file);
      curl_easy_setopt(c, CURLOPT_PROXY_CAPATH, dir);
    }
    curl_easy_setopt(c, CURLOPT_USERAGENT, userAgent.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (plan.method == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      const std::size_t length = plan.withBody ? request.body.size() : 0;
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, plan.withBody ? request.body.data() : "");
    } else {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &hop);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &dialing);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, &dialing);
    if (limitMs) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(*limitMs));
    // The progress callback holds each bound on its own; libcurl's connect
    // timeout is the backstop over both phases together.
    long long connectMs = request.connectTimeout.count();
    if (https && connectMs > 0) connectMs += request.tlsHandshakeTimeout.count();
    if (connectMs == 0 && https) connectMs = request.tlsHandshakeTimeout.count();
    if (connectMs > 0) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectMs));

    CURLcode rc = curl_easy_perform(c);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);

    // Once the final answer's body is being read, a failure is the body's:
    // the answer itself has arrived.
    auto failed = [&](std::string cause) -> Expected<HopOutcome> {
      if (hop.finalHeader && hop.readBody) return HopOutcome{hop.status, false, {}, std::move(cause)};
      return Error{std::move(cause)};
    };
    if (!hop.callbackError.empty()) return failed(hop.callbackError);
    if (hop.limitHit != Limit::None) return failed(limitCause(hop.limitHit, hop));
    if (rc == CURLE_OPERATION_TIMEDOUT && limitMs) {
      // Ours, unless libcurl's shorter connect bound ran out first.
      curl_off_t pretransferUs = 0;
      curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &pretransferUs);
      if (connectMs == 0 || pretransferUs != 0 || *limitMs <= connectMs) return failed(limitCause(limitKind, hop));
    }
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && hop.stoppedOnPurpose)) {
      return failed(errorText[0] != '\0' ? std::string(errorText) : std::string(curl_easy_strerror(rc)));
    }
    // libcurl takes a connection closed inside the header as a complete
    // answer and keeps the dead connection for reuse: a new handle drops it.
    if (hop.status == 0 || (!hop.finalHeader && !hop.redirect)) {
      curl.reset(curl_easy_init());
      return Error{hop.status == 0 ? "malformed HTTP response" : "unexpected EOF in the answer's header"};
    }
    return HopOutcome{hop.status, hop.redirect, hop.location, std::nullopt};
  }
};

HttpTransport::HttpTransport() : impl_(std::make_unique<Impl>()) {}
HttpTransport::~HttpTransport() = default;

Expected<HttpAnswer> HttpTransport::exchange(const HttpRequest& request) {
  const std::string shown = displayURL(request.url);
  std::string verb = request.method;
  for (std::size_t i = 1; i < verb.size(); ++i) {
    if (verb[i] >= 'A' && verb[i] <= 'Z') verb[i] = static_cast<char>(verb[i] - 'A' + 'a');
  }
  auto fail = [&](const std::string& cause) { return Error{verb + " \"" + shown + "\": " + cause}; };
  auto parsed = parseURL(request.url);
  if (!parsed) {
    if (parsed.error().kind == ErrorKind::UnsupportedScheme) return fail(parsed.error().message);
    return Error{"parse \"" + shown + "\": " + parsed.error().message};
  }
  if (request.method != "GET" && request.method != "POST") return fail("unsupported method");
  if (!impl_->curl) impl_->curl.reset(curl_easy_init());
  if (!impl_->curl) return fail("libcurl handle unavailable");

  const auto start = Clock::now();
  std::optional<Clock::time_point> headerDeadline;
  std::optional<Clock::time_point> totalDeadline;
  if (request.headerTimeout.count() > 0) headerDeadline = start + request.headerTimeout;
  if (request.totalTimeout.count() > 0) totalDeadline = start + request.totalTimeout;

  std::string url = request.url;
  ParsedURL parts = std::move(*parsed);
  Impl::HopPlan plan;
  plan.method = request.method;
  plan.withBody = request.method == "POST";
  if (parts.HasUser) plan.credentials.emplace(parts.User, parts.Password);

  for (int number = 1;; ++number) {
    plan.url = withoutUserInfo(url);
    if (parts.Port == 0) return fail(portOutOfRange(parts));
    plan.hostHeader = parts.HostHeader;
    try {
      plan.proxy = request.proxyFor ? request.proxyFor(url) : std::string();
    } catch (const std::exception& e) {
      return fail(std::string("choosing a proxy: ") + e.what());
    } catch (...) {
      return fail("choosing a proxy failed");
    }
    auto outcome = impl_->perform(request, plan, parts.Scheme == "https", headerDeadline, totalDeadline);
    if (!outcome) return fail(outcome.error().message);
    if (!outcome->redirect) return HttpAnswer{outcome->status, std::move(outcome->bodyError)};
    if (number >= request.maxRequests) {
      return fail("stopped after " + std::to_string(request.maxRequests) + " redirects");
    }

    auto next = resolveReference(withoutUserInfo(url), outcome->location);
    if (!next) {
      return fail("failed to parse Location header \"" + displayURL(outcome->location) + "\": " + next.error().message);
    }
    auto nextParts = parseURL(*next);
    if (!nextParts) return fail("redirect to \"" + displayURL(*next) + "\": " + nextParts.error().message);

    if (nextParts->HasUser) {
      plan.credentials.emplace(nextParts->User, nextParts->Password);
    } else if (!sameOrigin(parts, *nextParts)) {
      plan.credentials.reset();
    }
    plan.referer = refererFor(url, *next);
    RedirectStep step = methodAfterRedirect(outcome->status, plan.method);
    plan.method = step.Method;
    plan.withBody = plan.withBody && step.KeepsBody;
    url = std::move(*next);
    parts = std::move(*nextParts);
  }
}

}  // namespace vesk
