#pragma once
// Proxy choice for the update requests, from HTTPS_PROXY, HTTP_PROXY and
// NO_PROXY. Chosen here rather than by libcurl, which ignores HTTP_PROXY,
// lets the lower-case names win and also reads ALL_PROXY.

#include <functional>
#include <string>
#include <string_view>

namespace vesk {

struct ProxySettings {
  std::string HTTPProxy;   // for http URLs; "" when none
  std::string HTTPSProxy;  // for https URLs; "" when none
  std::string NoProxy;     // comma-separated hosts reached directly
};

// Looks up one environment variable; nullptr when unset.
using EnvLookup = std::function<const char*(const char* name)>;

// The upper-case name wins; an unset or empty variable counts as absent, so
// an empty HTTPS_PROXY falls back to https_proxy.
ProxySettings proxySettingsFrom(const EnvLookup& lookup);

// The settings from this process's environment.
ProxySettings readProxySettings();

// The proxy URL for a request to `url`, "" to go direct. "localhost" and
// loopback addresses as written in the URL always go direct. NO_PROXY
// entries: "*" for every host; "name" for the name and its subdomains;
// ".name" (or "*.name") for subdomains only, not the name itself; an IP
// address or CIDR range; each optionally with ":port", compared with the
// URL's port or its scheme's default. A proxy given without a scheme is
// reached over http.
std::string proxyForURL(const ProxySettings& settings, std::string_view url);

}  // namespace vesk
