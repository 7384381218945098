#pragma once
// Which request follows a redirect answer: where it goes, with which method,
// body, credentials and Referer, and when following stops. Decided apart
// from the connection, so the transport only carries each hop out.

#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "common/url.hpp"

namespace vesk {

// Redirect answers that are followed (when they carry a Location).
bool isFollowedRedirect(long status);

// The request that follows a redirect answer: 301, 302 and 303 turn into a
// GET without body, 307 and 308 repeat the method with its body.
struct RedirectStep {
  std::string Method;
  bool KeepsBody = false;
};
RedirectStep methodAfterRedirect(long status, std::string_view method);

// Sent as HTTP Basic authorization.
struct BasicCredentials {
  std::string User;
  std::string Password;
};

// One request of an exchange: the first one, or one that follows a redirect.
struct HopRequest {
  int Number = 1;   // 1 for the first request
  std::string URL;  // as given or resolved, user part included
  ParsedURL Parts;  // of URL
  std::string Method;
  bool WithBody = false;  // the exchange's body goes along
  std::optional<BasicCredentials> Credentials;
  std::optional<std::string> Referer;
};

// The first request to `url`: a POST carries the body, a user part in the
// URL the credentials.
HopRequest firstHop(std::string url, ParsedURL parts, std::string method);

// The request that follows `current` after a redirect answer with `status`
// and a non-empty `location`. The credentials go on only to the same scheme,
// host and port, unless the Location brings its own. The error's message is
// the cause alone: "stopped after N redirects" when `current` was request
// number `maxRequests`, else a Location that does not resolve or names no
// http or https URL.
Expected<HopRequest> followRedirect(const HopRequest& current, long status, const std::string& location,
                                    int maxRequests);

}  // namespace vesk
