#include "common/url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "common/text.hpp"

namespace vesk {

namespace {

bool isSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

Expected<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      return Error{"invalid URL escape \"" + std::string(s.substr(i, 3)) + "\""};
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// An IPv6 literal less its zone id ("[fe80::1%25eth0]" gives "[fe80::1]"):
// the zone names an interface of this host, which means nothing to the
// server (RFC 6874, section 4).
std::string withoutZone(std::string_view host) {
  std::string out(host);
  if (out.starts_with('[')) {
    std::size_t zone = out.find('%');
    std::size_t close = out.find(']');
    if (zone != std::string::npos && close != std::string::npos && zone < close) out.erase(zone, close - zone);
  }
  return out;
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

}  // namespace

URLSplit splitURL(std::string_view url) {
  URLSplit split;
  std::size_t rest = 0;
  std::size_t colon = url.find_first_of(":/?#");
  if (colon != std::string_view::npos && colon > 0 && url[colon] == ':') {
    split.Scheme = url.substr(0, colon);
    rest = colon + 1;
  }
  if (url.substr(rest).starts_with("//")) {
    split.HasAuthority = true;
    split.AuthorityStart = rest + 2;
    std::size_t end = url.find_first_of("/?#", split.AuthorityStart);
    if (end == std::string_view::npos) end = url.size();
    split.Authority = url.substr(split.AuthorityStart, end - split.AuthorityStart);
    // A password may itself hold an "@": the last one ends the user part.
    std::size_t at = split.Authority.rfind('@');
    split.HasUserInfo = at != std::string_view::npos;
    split.UserInfo = split.HasUserInfo ? split.Authority.substr(0, at) : std::string_view{};
    split.HostPort = split.HasUserInfo ? split.Authority.substr(at + 1) : split.Authority;
  }
  return split;
}

std::string displayURL(std::string_view url) {
  URLSplit split = splitURL(url);
  if (!split.HasUserInfo) return std::string(url);
  std::size_t colon = split.UserInfo.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, split.AuthorityStart + colon + 1));
  out += "***";
  out.append(url.substr(split.AuthorityStart + split.UserInfo.size()));
  return out;
}

std::optional<std::string> argumentWithoutPassword(std::string_view argument) {
  URLSplit split = splitURL(argument);
  if (!split.HasUserInfo) return std::nullopt;
  const std::size_t colon = split.UserInfo.find(':');
  if (colon == std::string_view::npos || colon + 1 == split.UserInfo.size()) return std::nullopt;
  const std::size_t passwordBytes = split.UserInfo.size() - colon - 1;
  std::string out(argument.substr(0, split.AuthorityStart + colon + 1));
  out.append(std::min<std::size_t>(passwordBytes, 3), '*');
  out.append(argument.substr(split.AuthorityStart + split.UserInfo.size()));
  return out;
}

std::string withoutUserInfo(std::string_view url) {
  URLSplit split = splitURL(url);
  if (!split.HasUserInfo) return std::string(url);
  std::string out(url.substr(0, split.AuthorityStart));
  out.append(url.substr(split.AuthorityStart + split.UserInfo.size() + 1));
  return out;
}

std::string portOutOfRange(const ParsedURL& url) { return "port " + url.PortText + " is out of range"; }

Expected<ParsedURL> parseURL(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return Error{"invalid control character in URL"};
  }
  if (url.starts_with(':')) return Error{"missing protocol scheme"};
  const URLSplit split = splitURL(url);
  // Text before the first ":" that cannot be a scheme makes the whole URL a
  // relative reference without one ("1http://h/").
  std::string_view scheme = split.Scheme;
  bool schemeOk = !scheme.empty();
  for (std::size_t i = 0; schemeOk && i < scheme.size(); ++i) schemeOk = isSchemeChar(scheme[i], i == 0);
  if (!schemeOk) scheme = {};

  ParsedURL parsed;
  parsed.Scheme = lowerASCII(scheme);
  if (parsed.Scheme != "http" && parsed.Scheme != "https") {
    return Error{"unsupported protocol scheme \"" + parsed.Scheme + "\"", ErrorKind::UnsupportedScheme};
  }
  if (!split.HasAuthority) return Error{"missing host"};

  if (split.HasUserInfo) {
    std::size_t colon = split.UserInfo.find(':');
    auto user = percentDecode(split.UserInfo.substr(0, colon));
    if (!user) return user.error();
    parsed.HasUser = true;
    parsed.User = std::move(*user);
    if (colon != std::string_view::npos) {
      auto password = percentDecode(split.UserInfo.substr(colon + 1));
      if (!password) return password.error();
      parsed.Password = std::move(*password);
    }
  }

  const std::string_view auth = split.HostPort;
  std::string_view host = auth;
  std::string_view portText;
  if (!auth.empty() && auth.front() == '[') {
    std::size_t close = auth.find(']');
    if (close == std::string_view::npos) return Error{"missing ']' in host"};
    host = auth.substr(0, close + 1);
    std::string_view rest = auth.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return Error{"invalid host \"" + std::string(auth) + "\""};
    portText = rest;
  } else {
    std::size_t colon = auth.find(':');
    host = auth.substr(0, colon);
    if (colon != std::string_view::npos) portText = auth.substr(colon);
  }
  parsed.Host = lowerASCII(host);
  if (parsed.Host.empty() || parsed.Host == "[]") return Error{"missing host"};

  parsed.Port = parsed.Scheme == "https" ? 443 : 80;
  if (portText.size() > 1) {
    std::string_view digits = portText.substr(1);
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return Error{"invalid port \"" + std::string(portText) + "\" after host"};
    }
    // Any run of digits parses; one that names no TCP port fails the
    // request instead, like a port nobody listens on.
    int port = 0;
    if (digits.size() <= 5) std::from_chars(digits.data(), digits.data() + digits.size(), port);
    parsed.Port = port >= 1 && port <= 65535 ? port : 0;
    parsed.PortText = std::string(digits);
    // libcurl leaves a scheme's default port out of "Host"; the server
    // gets it as written, less a zone id, as libcurl does without a port.
    parsed.HostHeader = withoutZone(host) + std::string(portText);
  }

  // Whatever libcurl would refuse to send is refused here, with its reason.
  // It never sees the user part, which is ours to decode (and may hold a
  // raw "@" that libcurl's parser refuses), nor the port, checked above.
  CurlUrl handle(curl_url());
  if (!handle) return Error{"out of memory"};
  std::string whole(url.substr(0, split.AuthorityStart));
  whole.append(host);
  whole.append(url.substr(split.AuthorityStart + split.Authority.size()));
  if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, whole.c_str(), CURLU_PATH_AS_IS); rc != CURLUE_OK) {
    return Error{curl_url_strerror(rc)};
  }
  return parsed;
}

bool sameOrigin(const ParsedURL& a, const ParsedURL& b) {
  return a.Scheme == b.Scheme && a.Host == b.Host && a.Port == b.Port;
}

std::optional<std::string> refererFor(std::string_view previous, std::string_view next) {
  if (lowerASCII(splitURL(previous).Scheme) == "https" && lowerASCII(splitURL(next).Scheme) == "http")
    return std::nullopt;
  std::string referer = withoutUserInfo(previous);
  if (std::size_t hash = referer.find('#'); hash != std::string::npos) referer.resize(hash);
  return referer;
}

Expected<std::string> resolveReference(const std::string& base, const std::string& location) {
  CurlUrl handle(curl_url());
  if (!handle) return Error{"out of memory"};
  // Schemes are judged by the caller, not by which protocols this libcurl
  // was built with: a Location to ftp resolves, and is refused for its scheme.
  constexpr unsigned int kAnyScheme = CURLU_NON_SUPPORT_SCHEME;
  if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), kAnyScheme); rc != CURLUE_OK) {
    return Error{curl_url_strerror(rc)};
  }
  if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), kAnyScheme); rc != CURLUE_OK) {
    return Error{curl_url_strerror(rc)};
  }
  char* resolved = nullptr;
  if (CURLUcode rc = curl_url_get(handle.get(), CURLUPART_URL, &resolved, 0); rc != CURLUE_OK) {
    return Error{curl_url_strerror(rc)};
  }
  std::string out(resolved);
  curl_free(resolved);
  return out;
}

}  // namespace vesk
