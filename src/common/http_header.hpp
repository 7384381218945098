#pragma once
// Header lines of HTTP/1.1 messages: the request's lines the transport
// sends, and the answer's lines it reads (as libcurl hands them over, one
// line at a time with its line ending).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_redirect.hpp"

namespace vesk {

// The value of an "Authorization" header field with HTTP Basic credentials
// (RFC 7617): "Basic " and base64 of "user:password".
std::string basicAuthorization(std::string_view user, std::string_view password);

// The header lines of one hop, in the order they go out: "Host" when the
// URL writes a port, the caller's lines (its body's fields only with the
// body), empty fields that keep libcurl's own additions out, then
// "Authorization" and "Referer".
std::vector<std::string> requestHeaderLines(const HopRequest& hop, const std::vector<std::string>& callerLines);

// The status code of a status line ("HTTP/1.1 200 OK"); 0 without a
// three-digit code after the version.
long parseStatusCode(std::string_view statusLine);

// What one header line was.
enum class HeaderLine {
  Part,        // a status line or a field, taken or ignored
  InterimEnd,  // the end of an interim (1xx) answer; the real one follows
  End,         // the end of the answer's header
};

// The parts of an answer's header the transport acts on.
struct AnswerHeader {
  long Status = 0;  // 0 until a status line with a code
  std::string Location;
  std::optional<long long> ContentLength;
  bool Chunked = false;

  // A status line starts the answer afresh, as after an interim answer.
  HeaderLine take(std::string_view line);
};

// A redirect the transport follows: a followed status with a Location.
bool isRedirectToFollow(const AnswerHeader& header);

// Whether a body follows the header; without a length or chunking it runs
// to the end of the connection.
bool answerHasBody(const AnswerHeader& header);

}  // namespace vesk
