#pragma once
// URL helpers shared by the report and update clients.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace vesk {

// Where the parts of a URL lie, as RFC 3986 (appendix B) splits a URI
// reference: a scheme is what precedes the first ":" when no "/", "?" or "#"
// comes before it; an authority only follows "scheme:" or the start directly
// with "//", and ends at the next "/", "?" or "#". Splitting never fails, so
// display, sending and proxy choice all find the same user part.
struct URLSplit {
  std::string_view Scheme;  // without its ":"; empty when there is none
  bool HasAuthority = false;
  std::size_t AuthorityStart = 0;  // offset of the authority in the URL
  std::string_view Authority;
  bool HasUserInfo = false;   // the authority holds an "@"
  std::string_view UserInfo;  // before the authority's last "@"
  std::string_view HostPort;  // after it
};
URLSplit splitURL(std::string_view url);

// The URL with a password in its user part shown as "***"; every other byte
// unchanged.
std::string displayURL(std::string_view url);

// The argument as other users may see it in the process list: a URL's
// password as "***" (as many "*" as it has bytes when it has fewer than
// three, so that the text always fits where the argument was); the rest
// stays as it is. Nullopt when there is no password to hide.
std::optional<std::string> argumentWithoutPassword(std::string_view argument);

// The parts of an absolute http or https URL that decide where a request
// goes and which credentials it carries.
struct ParsedURL {
  std::string Scheme;  // lower case: "http" or "https"
  bool HasUser = false;
  std::string User;      // percent-decoded
  std::string Password;  // percent-decoded
  std::string Host;      // lower case; an IPv6 literal keeps its brackets
  // As written, else the scheme's default; 0 when the written port lies
  // outside 1 to 65535: such a URL parses but cannot be sent.
  int Port = 0;
  std::string PortText;  // the digits as written; empty when none are
  // Host and port as written (less an IPv6 zone id) when a port is written,
  // else empty.
  std::string HostHeader;
};

// The cause of a request to a URL whose port cannot be connected to.
std::string portOutOfRange(const ParsedURL& url);

// The error's message is the cause alone, e.g. `unsupported protocol scheme "ftp"`.
// A URL that parses but names no scheme or one other than http and https (an
// empty URL, "--help", "ftp://h/") fails with ErrorKind::UnsupportedScheme:
// the request fails rather than the parse, as with any URL that cannot be sent.
Expected<ParsedURL> parseURL(std::string_view url);

// The URL without its user part (and without the "@" that ends it).
std::string withoutUserInfo(std::string_view url);

// True when both URLs name the same scheme, host and port.
bool sameOrigin(const ParsedURL& a, const ParsedURL& b);

// The Referer of a request that follows a redirect from `previous` to `next`:
// the previous URL less its user part and fragment; none on a step from https
// to http.
std::optional<std::string> refererFor(std::string_view previous, std::string_view next);

// `location` resolved against `base` (RFC 3986, by libcurl's URL parser).
// The error's message is the cause alone.
Expected<std::string> resolveReference(const std::string& base, const std::string& location);

}  // namespace vesk
