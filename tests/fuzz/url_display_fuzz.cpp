// URLs are shown in the banner and in log lines: a password in the user
// part must never show, and nothing else may change. Parsing a URL (the
// command line's, a redirect's Location) never throws and gives a request
// target libcurl would send to; the user part never reaches a Referer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/url.hpp"

namespace {

struct Authority {
  std::size_t Start = 0;  // after the "//"
  std::string_view Text;  // up to the first "/", "?" or "#"
};

// RFC 3986 appendix B, ^(([^:/?#]+):)?(//([^/?#]*))?, written out on its own.
bool authorityOf(std::string_view url, Authority& a) {
  std::size_t i = 0;
  while (i < url.size() && url[i] != ':' && url[i] != '/' && url[i] != '?' && url[i] != '#') ++i;
  const std::size_t afterScheme = i > 0 && i < url.size() && url[i] == ':' ? i + 1 : 0;
  if (url.substr(afterScheme, 2) != "//") return false;
  a.Start = afterScheme + 2;
  std::size_t end = a.Start;
  while (end < url.size() && url[end] != '/' && url[end] != '?' && url[end] != '#') ++end;
  a.Text = url.substr(a.Start, end - a.Start);
  return true;
}

void checkParse(std::string_view url) {
  vesk::Expected<vesk::ParsedURL> parsed = vesk::Error{"not run"};
  try {
    parsed = vesk::parseURL(url);
  } catch (...) {
    std::abort();
  }
  if (!parsed) return;
  const vesk::ParsedURL& p = *parsed;
  if (p.Scheme != "http" && p.Scheme != "https") std::abort();
  if (p.Host.empty() || p.Host.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ/?#@") != std::string::npos) std::abort();
  // Port 0 only for a written port that names no TCP port.
  if (p.Port < 0 || p.Port > 65535 || (p.Port == 0 && p.PortText.empty())) std::abort();
  if (!vesk::sameOrigin(p, p)) std::abort();

  Authority a;
  if (!authorityOf(url, a)) std::abort();
  if (p.HasUser != (a.Text.find('@') != std::string_view::npos)) std::abort();

  // Without its user part the URL names the same server and no user.
  const std::string bare = vesk::withoutUserInfo(url);
  const auto again = vesk::parseURL(bare);
  if (!again || again->HasUser || !vesk::sameOrigin(*again, p)) std::abort();

  // The shown URL parses to the same server, with "***" for a password.
  const auto shown = vesk::parseURL(vesk::displayURL(url));
  if (shown && !vesk::sameOrigin(*shown, p)) std::abort();
  if (shown && p.HasUser && a.Text.substr(0, a.Text.rfind('@')).find(':') != std::string_view::npos &&
      shown->Password != "***") {
    std::abort();
  }
}

void checkRedirect(std::string_view previous, std::string_view next) {
  if (auto referer = vesk::refererFor(previous, next)) {
    if (referer->find('#') != std::string::npos) std::abort();
    Authority a;
    if (authorityOf(*referer, a) && a.Text.find('@') != std::string_view::npos) std::abort();
  }
  (void)vesk::resolveReference(std::string(previous), std::string(next));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view url(reinterpret_cast<const char*>(data), size);
  checkParse(url);
  // A line feed parts a redirect's two ends.
  if (const std::size_t eol = url.find('\n'); eol != std::string_view::npos) {
    checkParse(url.substr(0, eol));
    checkParse(url.substr(eol + 1));
    checkRedirect(url.substr(0, eol), url.substr(eol + 1));
  }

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
