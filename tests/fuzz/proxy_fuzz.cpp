// Proxy variables and request URLs of any shape: the choice never throws,
// loopback stays direct whatever NO_PROXY says, and a proxy comes back as a
// URL with a scheme.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "common/proxy.hpp"

namespace {

bool isSchemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// "" or scheme "://" rest, the scheme as URLs spell one.
bool emptyOrHasScheme(const std::string& proxy) {
  if (proxy.empty()) return true;
  const std::size_t end = proxy.find("://");
  if (end == std::string::npos || end == 0) return false;
  for (std::size_t i = 0; i < end; ++i) {
    if (!isSchemeChar(proxy[i], i == 0)) return false;
  }
  return true;
}

std::string proxyFor(const vesk::ProxySettings& s, std::string_view url) {
  try {
    std::string p = vesk::proxyForURL(s, url);
    if (!emptyOrHasScheme(p)) std::abort();
    return p;
  } catch (...) {
    std::abort();
  }
}

// Letters of `word` in upper or lower case as the bits say.
std::string mixCase(std::string_view word, std::uint32_t bits) {
  std::string out(word);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if ((bits >> (i % 32)) & 1 && out[i] >= 'a' && out[i] <= 'z') out[i] = static_cast<char>(out[i] - 32);
  }
  return out;
}

// Text that stays inside a URL's authority.
std::string authorityText(FuzzedDataProvider& fdp, std::size_t max) {
  std::string s = fdp.ConsumeRandomLengthString(max);
  for (char& c : s) {
    if (c == '/' || c == '?' || c == '#') c = '_';
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  std::map<std::string, std::string> env;
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
    // An environment value ends at its first NUL.
    if (fdp.ConsumeBool()) env[name] = fdp.ConsumeRandomLengthString(64).c_str();
  }
  const vesk::ProxySettings settings = vesk::proxySettingsFrom([&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
  // The upper-case name wins unless it is empty.
  auto expect = [&](const char* upper, const char* lower) {
    auto it = env.find(upper);
    if (it != env.end() && !it->second.empty()) return it->second;
    it = env.find(lower);
    return it == env.end() ? std::string() : it->second;
  };
  if (settings.HTTPProxy != expect("HTTP_PROXY", "http_proxy") ||
      settings.HTTPSProxy != expect("HTTPS_PROXY", "https_proxy") ||
      settings.NoProxy != expect("NO_PROXY", "no_proxy")) {
    std::abort();
  }

  // A loopback request URL, written in any of the ways a URL may spell it.
  const std::string scheme = mixCase(fdp.ConsumeBool() ? "https" : "http", fdp.ConsumeIntegral<std::uint32_t>());
  std::string host;
  switch (fdp.ConsumeIntegralInRange(0, 4)) {
    case 0:
      host = mixCase("localhost", fdp.ConsumeIntegral<std::uint32_t>());
      break;
    case 1:
      host = "127." + std::to_string(fdp.ConsumeIntegral<std::uint8_t>()) + "." +
             std::to_string(fdp.ConsumeIntegral<std::uint8_t>()) + "." +
             std::to_string(fdp.ConsumeIntegral<std::uint8_t>());
      break;
    case 2:
      host = "[::1]";
      break;
    case 3:
      host = "[0:0:0:0:0:0:0:1]";
      break;
    default:
      host = "[::ffff:127.0.0." + std::to_string(fdp.ConsumeIntegral<std::uint8_t>()) + "]";
      break;
  }
  std::string url = scheme + "://";
  if (fdp.ConsumeBool()) url += authorityText(fdp, 16) + "@";
  url += host;
  if (fdp.ConsumeBool()) url += ":" + std::to_string(fdp.ConsumeIntegral<std::uint16_t>());
  // Path, query or fragment: anything once the authority has ended.
  static const char* kEnds[] = {"/", "?", "#"};
  if (fdp.ConsumeBool()) url += kEnds[fdp.ConsumeIntegralInRange(0, 2)] + fdp.ConsumeRandomLengthString(32);
  if (!proxyFor(settings, url).empty()) std::abort();

  // Anything at all as the request URL.
  (void)proxyFor(settings, fdp.ConsumeRemainingBytesAsString());
  return 0;
}
