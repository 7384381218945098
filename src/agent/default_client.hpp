#pragma once
// The update requests' HTTP client: redirects followed, proxies from the
// environment, connecting bounded by 30 s and the TLS handshake by 10 s.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "common/http_transport.hpp"

namespace vesk {

struct GetOptions {
  std::chrono::milliseconds TotalTimeout{0};           // answer and body together; 0: none
  std::function<bool(long status)> OnFinalStatus;      // false: stop before the body
  std::function<bool(std::string_view piece)> OnBody;  // false: stop reading
};

// One GET through the process's default client (one libcurl handle, used by
// the update task alone). Errors read `Get "URL": cause`.
Expected<HttpAnswer> defaultClientGet(const std::string& url, const GetOptions& options);

}  // namespace vesk
