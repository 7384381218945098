#include "common/proxy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "common/text.hpp"
#include "common/url.hpp"

namespace vesk {

namespace {

// The upper-case name is tried first; a variable set to "" is treated like an unset one.
std::string firstSet(const EnvLookup& lookup, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = lookup(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

// IPv4 addresses are kept as IPv4-mapped IPv6, so "::ffff:10.0.0.1" and
// "10.0.0.1" compare equal.
struct IPAddress {
  std::array<std::uint8_t, 16> Bytes{};
  bool V4 = false;
};

// The copy gives inet_pton the NUL-terminated string it needs. IPv4 lands in bytes 12 to 15 behind
// 0xff 0xff in bytes 10 and 11.
std::optional<IPAddress> parseIP(std::string_view text) {
  std::string s(text);
  IPAddress ip;
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip.Bytes[10] = 0xff;
    ip.Bytes[11] = 0xff;
    std::copy_n(reinterpret_cast<const std::uint8_t*>(&v4), 4, ip.Bytes.begin() + 12);
    ip.V4 = true;
    return ip;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  std::copy_n(reinterpret_cast<const std::uint8_t*>(&v6), 16, ip.Bytes.begin());
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  ip.V4 = std::equal(kMapped, kMapped + 12, ip.Bytes.begin());
  return ip;
}

bool isLoopback(const IPAddress& ip) {
  // Any 127.x.x.x address for IPv4; only ::1 for IPv6.
  if (ip.V4) return ip.Bytes[12] == 127;
  static constexpr std::array<std::uint8_t, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.Bytes == kV6Loopback;
}

struct CIDR {
  IPAddress Base;
  int Bits = 0;  // over the 128-bit form
};

std::optional<CIDR> parseCIDR(std::string_view text) {
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto base = parseIP(text.substr(0, slash));
  if (!base) return std::nullopt;
  std::string_view lengthText = text.substr(slash + 1);
  int length = -1;
  auto [end, ec] = std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length);
  if (ec != std::errc() || end != lengthText.data() + lengthText.size() || lengthText.empty()) {
    return std::nullopt;
  }
  int maxLength = base->V4 ? 32 : 128;
  if (length < 0 || length > maxLength) return std::nullopt;
  return CIDR{*base, base->V4 ? length + 96 : length};
}

bool cidrContains(const CIDR& net, const IPAddress& ip) {
  // An IPv6 range does not take in IPv4 addresses, nor the other way round.
  if (net.Base.V4 != ip.V4) return false;
  // Bits are compared from the most significant bit of byte 0 onward; bit 9 is mask 0x40 of byte
  // 1.
  for (int bit = 0; bit < net.Bits; ++bit) {
    std::uint8_t mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
    if ((net.Base.Bytes[bit / 8] & mask) != (ip.Bytes[bit / 8] & mask)) return false;
  }
  return true;
}

struct HostPort {
  std::string Host;  // IPv6 without its brackets
  std::string Port;  // "" when none was written
  bool Valid = true;
};

// "host", "host:port", "[v6]", "[v6]:port"; a bare IPv6 address has no port.
HostPort splitHostPort(std::string_view text) {
  // An unclosed bracket or anything but ":" after "]" marks the entry invalid. "[::1]:8080" gives
  // host "::1" and port "8080".
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return {std::string(text), "", false};
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return {std::string(text), "", false};
    return {std::string(text.substr(1, close - 1)), std::string(rest.empty() ? rest : rest.substr(1))};
  }
  std::size_t colon = text.find(':');
  // Two or more colons mean a bare IPv6 address, which has no port.
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return {std::string(text), ""};
  }
  return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

bool portMatches(const std::string& wanted, const std::string& port) { return wanted.empty() || wanted == port; }

// Whether one NO_PROXY entry (lower case, trimmed, not empty) sends the
// host straight to the server.
bool entryMatches(std::string_view entry, const std::string& host, const std::string& port,
                  const std::optional<IPAddress>& ip) {
  if (entry == "*") return true;
  if (auto net = parseCIDR(entry)) return ip && cidrContains(*net, *ip);
  HostPort wanted = splitHostPort(entry);
  if (!wanted.Valid || wanted.Host.empty()) return false;
  if (auto net = parseCIDR(wanted.Host)) {
    return ip && cidrContains(*net, *ip) && portMatches(wanted.Port, port);
  }
  if (auto entryIP = parseIP(wanted.Host)) {
    return ip && entryIP->Bytes == ip->Bytes && portMatches(wanted.Port, port);
  }
  std::string_view name = wanted.Host;
  // "*.example.com" becomes ".example.com" and so keeps only subdomains. name cannot be empty
  // here, because removing the "*" leaves at least ".".
  if (name.starts_with("*.")) name.remove_prefix(1);
  bool matchesItself = name.front() != '.';
  // "example.com" matches itself and "*.example.com"; ".example.com" only
  // the latter.
  bool hostMatches = matchesItself ? host == name || (host.size() > name.size() && host.ends_with(name) &&
                                                      host[host.size() - name.size() - 1] == '.')
                                   : host.ends_with(name);
  return hostMatches && portMatches(wanted.Port, port);
}

// Whether `proxy` starts with a URL scheme and "://" (RFC 3986: a letter,
// then letters, digits, "+", "-" or "."); a "://" further in belongs to
// something else.
bool hasScheme(std::string_view proxy) {
  std::size_t end = proxy.find("://");
  // A "://" at position 0 leaves no scheme to check.
  if (end == std::string_view::npos || end == 0) return false;
  auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!isAlpha(proxy[0])) return false;
  return std::all_of(proxy.begin() + 1, proxy.begin() + static_cast<std::ptrdiff_t>(end),
                     [&](char c) { return isAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; });
}

}  // namespace

ProxySettings proxySettingsFrom(const EnvLookup& lookup) {
  return ProxySettings{firstSet(lookup, "HTTP_PROXY", "http_proxy"), firstSet(lookup, "HTTPS_PROXY", "https_proxy"),
                       firstSet(lookup, "NO_PROXY", "no_proxy")};
}

ProxySettings readProxySettings() {
  return proxySettingsFrom([](const char* name) { return std::getenv(name); });
}

std::string proxyForURL(const ProxySettings& settings, std::string_view url) {
  const URLSplit split = splitURL(url);
  // A URL without an authority part has no host to proxy, so it goes direct.
  if (!split.HasAuthority) return "";
  std::string scheme = lowerASCII(split.Scheme);
  const std::string* proxy = nullptr;
  std::string defaultPort;
  if (scheme == "https") {
    proxy = &settings.HTTPSProxy;
    defaultPort = "443";
  } else if (scheme == "http") {
    proxy = &settings.HTTPProxy;
    defaultPort = "80";
  }
  // Schemes other than http and https, or a scheme whose proxy is unset, go direct.
  if (proxy == nullptr || proxy->empty()) return "";

  HostPort target = splitHostPort(split.HostPort);
  std::string host = lowerASCII(target.Host);
  std::string port = target.Port.empty() ? defaultPort : target.Port;
  std::optional<IPAddress> ip = parseIP(host);

  // Checked before NO_PROXY, so no setting can send these through a proxy.
  if (host == "localhost" || (ip && isLoopback(*ip))) return "";
  std::string_view noProxy = settings.NoProxy;
  while (!noProxy.empty()) {
    std::size_t comma = noProxy.find(',');
    // Each entry is trimmed and lower-cased before matching. Empty entries, as from ",,", are
    // skipped.
    std::string entry = lowerASCII(trim(noProxy.substr(0, comma)));
    noProxy = comma == std::string_view::npos ? std::string_view{} : noProxy.substr(comma + 1);
    if (!entry.empty() && entryMatches(entry, host, port, ip)) return "";
  }
  if (!hasScheme(*proxy)) return "http://" + *proxy;
  return *proxy;
}

}  // namespace vesk
