/*
 * Builds the first request of an exchange and each one after a redirect, deciding its URL, method,
 * body, credentials and Referer without touching any connection.
 */
#include "common/http_redirect.hpp"

#include <utility>

namespace vesk {

bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

RedirectStep methodAfterRedirect(long status, std::string_view method) {
  if (status == 307 || status == 308) return RedirectStep{std::string(method), true};
  return RedirectStep{"GET", false};
}

HopRequest firstHop(std::string url, ParsedURL parts, std::string method) {
  HopRequest hop;
  hop.WithBody = method == "POST";
  hop.Method = std::move(method);
  if (parts.HasUser) hop.Credentials = BasicCredentials{parts.User, parts.Password};
  hop.URL = std::move(url);
  hop.Parts = std::move(parts);
  return hop;
}

Expected<HopRequest> followRedirect(const HopRequest& current, long status, const std::string& location,
                                    int maxRequests) {
  // Hops are numbered from 1, so with maxRequests 10 the tenth request's redirect is refused.
  if (current.Number >= maxRequests) return Error{"stopped after " + std::to_string(maxRequests) + " redirects"};

  // Resolving against the URL stripped of its user part keeps a relative Location from inheriting
  // that user part through the URL.
  auto url = resolveReference(withoutUserInfo(current.URL), location);
  if (!url) return Error{"failed to parse Location header \"" + displayURL(location) + "\": " + url.error().Message};
  auto parts = parseURL(*url);
  if (!parts) return Error{"redirect to \"" + displayURL(*url) + "\": " + parts.error().Message};

  HopRequest next;
  next.Number = current.Number + 1;
  if (parts->HasUser) {
    next.Credentials = BasicCredentials{parts->User, parts->Password};
  } else if (sameOrigin(current.Parts, *parts)) {
    next.Credentials = current.Credentials;
  }
  next.Referer = refererFor(current.URL, *url);
  RedirectStep step = methodAfterRedirect(status, current.Method);
  next.Method = std::move(step.Method);
  // The body survives only if it went along already: a GET redirected by 307 still carries none.
  next.WithBody = current.WithBody && step.KeepsBody;
  next.URL = std::move(*url);
  next.Parts = std::move(*parts);
  return next;
}

}  // namespace vesk
