// URLs are shown in the banner and in log lines: a password in the user
// part must never show, and nothing else may change.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/url.hpp"

namespace {

struct Authority {
  std::size_t Start = 0;  // after "://"
  std::string_view Text;  // up to the first "/", "?" or "#"
};

bool authorityOf(std::string_view url, Authority& a) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  a.Start = scheme + 3;
  std::size_t end = a.Start;
  while (end < url.size() && url[end] != '/' && url[end] != '?' && url[end] != '#') ++end;
  a.Text = url.substr(a.Start, end - a.Start);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view url(reinterpret_cast<const char*>(data), size);
  const std::string shown = vesk::displayURL(url);
  if (vesk::displayURL(shown) != shown) std::abort();

  Authority in;
  std::size_t at = std::string_view::npos;
  std::size_t colon = std::string_view::npos;
  if (authorityOf(url, in)) {
    at = in.Text.rfind('@');  // a password may itself hold "@"
    if (at != std::string_view::npos) colon = in.Text.substr(0, at).find(':');
  }
  if (colon == std::string_view::npos) {
    if (shown != url) std::abort();  // no password: nothing to hide
    return 0;
  }
  const std::string_view password = in.Text.substr(colon + 1, at - colon - 1);
  if (shown.size() != url.size() + 3 - password.size()) std::abort();

  // The user, the host and everything after the authority are kept; the
  // password is "***".
  Authority out;
  if (!authorityOf(shown, out) || out.Start != in.Start) std::abort();
  if (shown.substr(0, out.Start) != url.substr(0, in.Start)) std::abort();
  const std::size_t outAt = out.Text.rfind('@');
  if (outAt == std::string_view::npos) std::abort();
  const std::string_view userInfo = out.Text.substr(0, outAt);
  if (userInfo != std::string(in.Text.substr(0, colon + 1)) + "***") std::abort();
  if (out.Text.substr(outAt) != in.Text.substr(at)) std::abort();
  if (std::string_view(shown).substr(out.Start + out.Text.size()) != url.substr(in.Start + in.Text.size())) {
    std::abort();
  }
  if (password.find_first_not_of('*') != std::string_view::npos &&
      userInfo.find(password, colon + 1) != std::string_view::npos) {
    std::abort();
  }
  return 0;
}
