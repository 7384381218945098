#include "agent/default_client.hpp"

#include <mutex>

#include "agent/build_config.hpp"
#include "common/proxy.hpp"

namespace vesk {

Expected<HttpAnswer> defaultClientGet(const std::string& url, const GetOptions& options) {
  using namespace std::chrono_literals;
  // Read once, at the first request, and kept for the life of the process.
  static const ProxySettings proxies = readProxySettings();
  // One connection cache for the update task; the lock keeps a second caller
  // from using the handle at the same time.
  static std::mutex mutex;
  static HttpTransport transport(agentProduct());

  HttpRequest request;
  request.Method = "GET";
  request.URL = url;
  request.TotalTimeout = options.TotalTimeout;
  request.ConnectTimeout = 30s;
  request.TlsHandshakeTimeout = 10s;
  request.MaxRequests = 10;
  request.ProxyFor = [](const std::string& hop) { return proxyForURL(proxies, hop); };
  request.OnFinalStatus = options.OnFinalStatus;
  request.OnBody = options.OnBody;

  std::lock_guard lock(mutex);
  return transport.exchange(request);
}

}  // namespace vesk
