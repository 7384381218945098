#include "common/http_transport.hpp"

#include <curl/curl.h>

#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "common/trust_store.hpp"
#include "common/url.hpp"

namespace vesk {

namespace {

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

// One request and its answer, as seen by libcurl's callbacks. They run inside
// libcurl's C frames, so nothing is thrown through them: a failure of ours is
// caught there and carried out here.
struct Hop {
  const HttpRequest* request = nullptr;
  CURL* curl = nullptr;
  HopLimits limits;

  AnswerHeader answer;
  bool redirect = false;     // a redirect answer to follow; its body is not read
  bool finalHeader = false;  // the final answer's header is complete
  bool readBody = false;
  bool stoppedOnPurpose = false;  // our own abort, a completed exchange
  HopLimit limitHit = HopLimit::None;
  const std::vector<int>* dialing = nullptr;  // sockets opened for this hop
  std::optional<HopClock::time_point> tcpConnectedAt;
  std::string callbackError;
};

// Runs one of the caller's callbacks; an exception it throws becomes the
// hop's error (none: it threw).
template <class Callback>
std::optional<bool> guarded(Hop& hop, const char* failure, Callback&& callback) {
  try {
    return callback();
  } catch (const std::exception& e) {
    hop.callbackError = e.what();
  } catch (...) {
    hop.callbackError = failure;
  }
  return std::nullopt;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const std::size_t n = size * count;
  if (hop.finalHeader || hop.redirect) return n;  // trailers of a chunked body
  if (hop.answer.take(std::string_view(data, n)) != HeaderLine::End) return n;

  if (isRedirectToFollow(hop.answer)) {
    hop.redirect = true;
  } else {
    hop.finalHeader = true;
    const auto& request = *hop.request;
    auto keepReading = guarded(hop, "status callback failed", [&] {
      return (!request.OnFinalStatus || request.OnFinalStatus(hop.answer.Status)) && request.OnBody != nullptr;
    });
    if (!keepReading) return 0;
    hop.readBody = *keepReading;
  }
  if (!hop.readBody && answerHasBody(hop.answer)) {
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
  auto more = guarded(hop, "body callback failed", [&] { return hop.request->OnBody(std::string_view(data, n)); });
  if (!more) return 0;
  if (!*more) {
    hop.stoppedOnPurpose = true;
    return 0;
  }
  return n;
}

std::size_t onRead(char* out, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  std::size_t n = 0;
  auto read = guarded(hop, "body writer failed", [&] {
    n = hop.request->BodyStream->Read(out, size * count);
    return true;
  });
  return read ? n : CURL_READFUNC_ABORT;
}

// libcurl rewinds to resend on a fresh connection when a reused one turns
// out dead, as it does by itself for a body held in memory.
int onSeek(void* user, curl_off_t offset, int origin) {
  auto& hop = *static_cast<Hop*>(user);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  auto done = guarded(hop, "body writer failed", [&] {
    hop.request->BodyStream->Rewind();
    return true;
  });
  return done ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

// Connected and handshaken, or on a reused connection.
bool transferring(CURL* curl) {
  curl_off_t pretransferUs = 0;
  curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &pretransferUs);
  return pretransferUs != 0;
}

bool anyConnected(const std::vector<int>& sockets) {
  for (int fd : sockets) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) return true;
  }
  return false;
}

// Called by libcurl at least about once a second, also while it waits.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& hop = *static_cast<Hop*>(user);
  const auto now = HopClock::now();
  HopProgress progress{hop.finalHeader, false, std::nullopt};
  if (watchesConnection(hop.limits)) {
    progress.Transferring = transferring(hop.curl);
    // libcurl's own connect time is only set once TLS is up too, so the
    // moment TCP connects is taken from the sockets themselves.
    if (!progress.Transferring && !hop.tcpConnectedAt && anyConnected(*hop.dialing)) hop.tcpConnectedAt = now;
    progress.TcpConnectedAt = hop.tcpConnectedAt;
  }
  const HopLimit hit = limitReached(hop.limits, progress, now);
  if (hit == HopLimit::None) return 0;
  hop.limitHit = hit;
  return 1;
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

// The CPU the executable is built for, not the one it runs on: under
// emulation the two differ, and a server picks the build to offer by it.
#if defined(__x86_64__)
constexpr std::string_view kBuildArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kBuildArch = "aarch64";
#elif defined(__i386__)
constexpr std::string_view kBuildArch = "i686";
#elif defined(__arm__)
constexpr std::string_view kBuildArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::string_view kBuildArch = "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr std::string_view kBuildArch = "ppc64le";
#elif defined(__s390x__)
constexpr std::string_view kBuildArch = "s390x";
#else
#error "name this CPU architecture for the User-Agent"
#endif

}  // namespace

std::string httpUserAgent(std::string_view product) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  const char* version = info != nullptr && info->version != nullptr ? info->version : "";
  std::string agent = product.empty() ? std::string() : std::string(product) + " ";
  return agent + "libcurl/" + std::string(version) + " (" + std::string(kBuildArch) + ")";
}

struct HttpTransport::Impl {
  // Sockets libcurl opened for the current hop and has not closed.
  std::vector<int> dialing;
  // Declared after `dialing`: the handle's cached connections are closed
  // through onCloseSocket while it is destroyed.
  std::unique_ptr<CURL, CurlDeleter> curl{curl_easy_init()};
  std::string userAgent;

  struct HopOutcome {
    long status = 0;
    bool redirect = false;
    std::string location;
    std::optional<std::string> bodyError;
  };

  // `exchangeLimits` holds the exchange's deadlines and timeouts.
  Expected<HopOutcome> perform(const HttpRequest& request, const HopRequest& next, const std::string& proxy,
                               const HopLimits& exchangeLimits) {
    CURL* c = curl.get();
    const bool https = next.Parts.Scheme == "https";
    Hop hop;
    hop.request = &request;
    hop.curl = c;
    hop.limits = exchangeLimits;
    hop.limits.Start = HopClock::now();
    hop.limits.Https = https;
    dialing.clear();
    hop.dialing = &dialing;
    auto cause = [&](HopLimit limit) { return limitCause(limit, hop.finalHeader, request.ConnectTimeout); };

    const HopBound bound = hopBound(hop.limits, request.OnBody != nullptr);
    if (bound.Ms && *bound.Ms <= 0) return Error{cause(bound.Limit)};

    HeaderList headers;
    for (const auto& line : requestHeaderLines(next, request.Headers)) {
      if (!appendHeader(headers, line)) return Error{"out of memory"};
    }

    // Searched at every hop: a bundle installed after the agent started counts.
    std::optional<TrustStore> trust;
    if (https || startsWithNoCase(proxy, "https:")) {
      trust = findTrustStore();
      if (!trust) return Error{std::string(kNoTrustStoreCause)};
    }

    const std::string url = withoutUserInfo(next.URL);
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_reset(c);  // keeps the live connections for reuse
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Always explicit, so that libcurl never consults proxy variables itself.
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (trust) {
      // libcurl is built without a default store, and OpenSSL's default
      // locations (which read SSL_CERT_FILE and SSL_CERT_DIR on their own)
      // are never loaded: these are the only CAs, as findTrustStore chose.
      const char* file = trust->CAFile.empty() ? nullptr : trust->CAFile.c_str();
      const char* dir = trust->CADir.empty() ? nullptr : trust->CADir.c_str();
      curl_easy_setopt(c, CURLOPT_CAINFO, file);
      curl_easy_setopt(c, CURLOPT_CAPATH, dir);
      curl_easy_setopt(c, CURLOPT_PROXY_CAINFO, file);
      curl_easy_setopt(c, CURLOPT_PROXY_CAPATH, dir);
    }
    curl_easy_setopt(c, CURLOPT_USERAGENT, userAgent.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (next.Method == "POST" && next.WithBody && request.BodyStream != nullptr) {
      // The same request as with the body in memory: a POST with its
      // Content-Length, its bytes pulled by libcurl as it sends them.
      request.BodyStream->Rewind();
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.BodyStream->Size));
      curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
      curl_easy_setopt(c, CURLOPT_READDATA, &hop);
      curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, onSeek);
      curl_easy_setopt(c, CURLOPT_SEEKDATA, &hop);
    } else if (next.Method == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      const std::size_t length = next.WithBody ? request.Body.size() : 0;
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, next.WithBody ? request.Body.data() : "");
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
    if (bound.Ms) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(*bound.Ms));
    // The progress callback holds each limit on its own.
    const long long connectMs = connectBackstopMs(hop.limits);
    if (connectMs > 0) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectMs));

    CURLcode rc = curl_easy_perform(c);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);

    // Once the final answer's body is being read, a failure is the body's:
    // the answer itself has arrived.
    auto failed = [&](std::string text) -> Expected<HopOutcome> {
      if (hop.finalHeader && hop.readBody) return HopOutcome{hop.answer.Status, false, {}, std::move(text)};
      return Error{std::move(text)};
    };
    if (!hop.callbackError.empty()) return failed(hop.callbackError);
    if (hop.limitHit != HopLimit::None) return failed(cause(hop.limitHit));
    if (rc == CURLE_OPERATION_TIMEDOUT && boundEndedHop(bound, connectMs, transferring(c))) {
      return failed(cause(bound.Limit));
    }
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && hop.stoppedOnPurpose)) {
      return failed(errorText[0] != '\0' ? std::string(errorText) : std::string(curl_easy_strerror(rc)));
    }
    // libcurl takes a connection closed inside the header as a complete
    // answer and keeps the dead connection for reuse: a new handle drops it.
    if (hop.answer.Status == 0 || (!hop.finalHeader && !hop.redirect)) {
      curl.reset(curl_easy_init());
      return Error{hop.answer.Status == 0 ? "malformed HTTP response" : "unexpected EOF in the answer's header"};
    }
    return HopOutcome{hop.answer.Status, hop.redirect, hop.answer.Location, std::nullopt};
  }
};

HttpTransport::HttpTransport(std::string_view product) : impl_(std::make_unique<Impl>()) {
  impl_->userAgent = httpUserAgent(product);
}
HttpTransport::~HttpTransport() = default;

Expected<HttpAnswer> HttpTransport::exchange(const HttpRequest& request) {
  const std::string shown = displayURL(request.URL);
  std::string verb = request.Method;
  for (std::size_t i = 1; i < verb.size(); ++i) {
    if (verb[i] >= 'A' && verb[i] <= 'Z') verb[i] = static_cast<char>(verb[i] - 'A' + 'a');
  }
  auto fail = [&](const std::string& cause) { return Error{verb + " \"" + shown + "\": " + cause}; };
  auto parsed = parseURL(request.URL);
  if (!parsed) {
    if (parsed.error().Kind == ErrorKind::UnsupportedScheme) return fail(parsed.error().Message);
    return Error{"parse \"" + shown + "\": " + parsed.error().Message};
  }
  if (request.Method != "GET" && request.Method != "POST") return fail("unsupported method");
  if (!impl_->curl) impl_->curl.reset(curl_easy_init());
  if (!impl_->curl) return fail("libcurl handle unavailable");

  HopLimits limits;
  limits.Start = HopClock::now();
  if (request.HeaderTimeout.count() > 0) limits.HeaderDeadline = limits.Start + request.HeaderTimeout;
  if (request.TotalTimeout.count() > 0) limits.TotalDeadline = limits.Start + request.TotalTimeout;
  limits.ConnectTimeout = request.ConnectTimeout;
  limits.TlsHandshakeTimeout = request.TlsHandshakeTimeout;

  HopRequest hop = firstHop(request.URL, std::move(*parsed), request.Method);
  for (;;) {
    if (hop.Parts.Port == 0) return fail(portOutOfRange(hop.Parts));
    std::string proxy;
    try {
      proxy = request.ProxyFor ? request.ProxyFor(hop.URL) : std::string();
    } catch (const std::exception& e) {
      return fail(std::string("choosing a proxy: ") + e.what());
    } catch (...) {
      return fail("choosing a proxy failed");
    }
    auto outcome = impl_->perform(request, hop, proxy, limits);
    if (!outcome) return fail(outcome.error().Message);
    if (!outcome->redirect) return HttpAnswer{outcome->status, std::move(outcome->bodyError)};
    auto next = followRedirect(hop, outcome->status, outcome->location, request.MaxRequests);
    if (!next) return fail(next.error().Message);
    hop = std::move(*next);
  }
}

}  // namespace vesk
