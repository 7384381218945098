/*
 * Builds the outgoing header lines of one hop and reads an answer's header line by line:
 * AnswerHeader::take gathers the status, Location, length and chunking until the blank line, after
 * which isRedirectToFollow and answerHasBody decide what the transport does next.
 */
#include "common/http_header.hpp"

#include <charconv>

#include "common/base64.hpp"
#include "common/text.hpp"

namespace vesk {

namespace {

// Header lines: blanks before a value, blanks and the line end after it.
std::string_view trimHeader(std::string_view s) {
  // Blanks and tabs go on the left, CR and LF too on the right, so libcurl's lines with their line
  // ends compare clean.
  return trimRight<CharSet<' ', '\t', '\r', '\n'>>(trimLeft<CharSet<' ', '\t'>>(s));
}

bool isBodyHeader(std::string_view line) {
  return startsWithNoCase(line, "Content-Type:") || startsWithNoCase(line, "Content-Length:");
}

}  // namespace

std::string basicAuthorization(std::string_view user, std::string_view password) {
  std::string plain(user);
  plain += ':';
  plain.append(password);
  return "Basic " + base64Encode(plain);
}

std::vector<std::string> requestHeaderLines(const HopRequest& hop, const std::vector<std::string>& callerLines) {
  std::vector<std::string> lines;
  if (!hop.Parts.HostHeader.empty()) lines.push_back("Host: " + hop.Parts.HostHeader);
  bool hasContentType = false;
  for (const auto& line : callerLines) {
    // A hop without body, such as a GET after a 303, drops the caller's body fields.
    if (!hop.WithBody && isBodyHeader(line)) continue;
    hasContentType = hasContentType || startsWithNoCase(line, "Content-Type:");
    lines.push_back(line);
  }
  // libcurl's own additions that are not ours to send.
  lines.push_back("Accept:");
  lines.push_back("Expect:");
  // An empty field keeps libcurl's own Content-Type off a POST the caller left untyped.
  if (hop.WithBody && !hasContentType) lines.push_back("Content-Type:");
  if (hop.Credentials) {
    lines.push_back("Authorization: " + basicAuthorization(hop.Credentials->User, hop.Credentials->Password));
  }
  if (hop.Referer) lines.push_back("Referer: " + *hop.Referer);
  return lines;
}

long parseStatusCode(std::string_view statusLine) {
  std::size_t space = statusLine.find(' ');
  if (space == std::string_view::npos) return 0;
  // At most three characters after the first space are read: "HTTP/1.1 2xx" stops parsing after
  // the 2, so the call returns 0.
  std::string_view code = statusLine.substr(space + 1, 3);
  long status = 0;
  auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
  if (ec == std::errc{} && end == code.data() + code.size() && code.size() == 3) return status;
  return 0;
}

HeaderLine AnswerHeader::take(std::string_view raw) {
  std::string_view line = trimHeader(raw);
  if (line.starts_with("HTTP/")) {
    *this = AnswerHeader{};
    Status = parseStatusCode(line);
    return HeaderLine::Part;
  }
  if (!line.empty()) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return HeaderLine::Part;
    std::string_view name = line.substr(0, colon);
    std::string_view value = trimHeader(line.substr(colon + 1));
    // Whole names only, in any case: "Location-X" differs in length and is ignored.
    auto is = [&](std::string_view want) { return name.size() == want.size() && startsWithNoCase(name, want); };
    if (is("Location")) {
      Location = std::string(value);
    } else if (is("Content-Length")) {
      long long length = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      // A value like "12abc" is not taken, so without another length the body counts as running to
      // the connection's end.
      if (ec == std::errc{} && end == value.data() + value.size()) ContentLength = length;
    } else if (is("Transfer-Encoding")) {
      Chunked = !value.empty();
    }
    return HeaderLine::Part;
  }
  // A blank line after a 1xx status ends only the interim answer.
  if (Status >= 100 && Status < 200) return HeaderLine::InterimEnd;
  return HeaderLine::End;
}

bool isRedirectToFollow(const AnswerHeader& header) {
  return isFollowedRedirect(header.Status) && !header.Location.empty();
}

bool answerHasBody(const AnswerHeader& header) {
  if (header.Status == 204 || header.Status == 304) return false;
  if (header.Chunked) return true;
  if (header.ContentLength) return *header.ContentLength != 0;
  return true;  // delimited by the end of the connection
}

}  // namespace vesk
