#include "common/url.hpp"

#include <curl/curl.h>

#include <charconv>
#include <memory>

namespace vesk {

namespace {

struct Authority {
  std::size_t start = 0;  // first byte after "//"
  std::size_t end = 0;    // the "/", "?", "#" or end that closes it
};

std::optional<Authority> findAuthority(std::string_view url) {
  std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return std::nullopt;
  Authority a;
  a.start = schemeEnd + 3;
  a.end = url.find_first_of("/?#", a.start);
  if (a.end == std::string_view::npos) a.end = url.size();
  return a;
}

bool isSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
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

std::string_view schemeOf(std::string_view url) {
  std::size_t colon = url.find(':');
  return colon == std::string_view::npos ? std::string_view{} : url.substr(0, colon);
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

}  // namespace

std::string displayURL(std::string_view url) {
  auto authority = findAuthority(url);
  if (!authority) return std::string(url);
  std::string_view auth = url.substr(authority->start, authority->end - authority->start);
  std::size_t at = auth.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::size_t colon = auth.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority->start + colon + 1));
  out += "***";
  out.append(url.substr(authority->start + at));
  return out;
}

std::string withoutUserInfo(std::string_view url) {
  auto authority = findAuthority(url);
  if (!authority) return std::string(url);
  std::string_view auth = url.substr(authority->start, authority->end - authority->start);
  std::size_t at = auth.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority->start));
  out.append(url.substr(authority->start + at + 1));
  return out;
}

Expected<ParsedURL> parseURL(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return Error{"invalid control character in URL"};
  }
  std::string_view scheme = schemeOf(url);
  if (url.starts_with(':')) return Error{"missing protocol scheme"};
  // Text before the first ":" that cannot be a scheme makes the whole URL a
  // relative reference without one ("--help", "/api/report").
  bool schemeOk = !scheme.empty();
  for (std::size_t i = 0; schemeOk && i < scheme.size(); ++i) schemeOk = isSchemeChar(scheme[i], i == 0);
  if (!schemeOk) scheme = {};

  ParsedURL parsed;
  parsed.Scheme = lower(scheme);
  if (parsed.Scheme != "http" && parsed.Scheme != "https") {
    return Error{"unsupported protocol scheme \"" + parsed.Scheme + "\"", kUnsupportedScheme};
  }
  auto authority = findAuthority(url);
  if (!authority || authority->start != scheme.size() + 3) return Error{"missing host"};
  std::string_view auth = url.substr(authority->start, authority->end - authority->start);

  std::size_t at = auth.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = auth.substr(0, at);
    std::size_t colon = userinfo.find(':');
    auto user = percentDecode(userinfo.substr(0, colon));
    if (!user) return user.error();
    parsed.HasUser = true;
    parsed.User = std::move(*user);
    if (colon != std::string_view::npos) {
      auto password = percentDecode(userinfo.substr(colon + 1));
      if (!password) return password.error();
      parsed.Password = std::move(*password);
    }
    auth.remove_prefix(at + 1);
  }

  std::string_view portText;
  if (!auth.empty() && auth.front() == '[') {
    std::size_t close = auth.find(']');
    if (close == std::string_view::npos) return Error{"missing ']' in host"};
    parsed.Host = lower(auth.substr(0, close + 1));
    std::string_view rest = auth.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return Error{"invalid host \"" + std::string(auth) + "\""};
    portText = rest;
  } else {
    std::size_t colon = auth.find(':');
    parsed.Host = lower(auth.substr(0, colon));
    if (colon != std::string_view::npos) portText = auth.substr(colon);
  }
  if (parsed.Host.empty() || parsed.Host == "[]") return Error{"missing host"};

  parsed.Port = parsed.Scheme == "https" ? 443 : 80;
  if (portText.size() > 1) {
    std::string_view digits = portText.substr(1);
    int port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc{} || end != digits.data() + digits.size() || digits.front() == '+' || port < 1 ||
        port > 65535) {
      return Error{"invalid port \"" + std::string(portText) + "\" after host"};
    }
    parsed.Port = port;
  }

  // Whatever libcurl would refuse to send is refused here, with its reason.
  // It never sees the user part, which is ours to decode (and may hold a
  // raw "@" that libcurl's parser refuses).
  CurlUrl handle(curl_url());
  if (!handle) return Error{"out of memory"};
  std::string whole = withoutUserInfo(url);
  if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, whole.c_str(), CURLU_PATH_AS_IS); rc != CURLUE_OK) {
    return Error{curl_url_strerror(rc)};
  }
  return parsed;
}

bool sameOrigin(const ParsedURL& a, const ParsedURL& b) {
  return a.Scheme == b.Scheme && a.Host == b.Host && a.Port == b.Port;
}

std::optional<std::string> refererFor(std::string_view previous, std::string_view next) {
  if (lower(schemeOf(previous)) == "https" && lower(schemeOf(next)) == "http") return std::nullopt;
  std::string referer = withoutUserInfo(previous);
  if (std::size_t hash = referer.find('#'); hash != std::string::npos) referer.resize(hash);
  return referer;
}

Expected<std::string> resolveReference(const std::string& base, const std::string& location) {
  CurlUrl handle(curl_url());
  if (!handle) return Error{"out of memory"};
  if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0); rc != CURLUE_OK) {
    return Error{curl_url_strerror(rc)};
  }
  if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), 0); rc != CURLUE_OK) {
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
