// Header lines as libcurl hands them over, one at a time with their line
// endings, and the lines a hop sends.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/http_header.hpp"

namespace vesk {
namespace {

// Feeds each line of `text` ("\r\n" ends a line) and returns what each was.
std::vector<HeaderLine> feed(AnswerHeader& header, std::string_view text) {
  std::vector<HeaderLine> seen;
  while (!text.empty()) {
    std::size_t end = text.find("\r\n");
    end = end == std::string_view::npos ? text.size() : end + 2;
    seen.push_back(header.take(text.substr(0, end)));
    text.remove_prefix(end);
  }
  return seen;
}

TEST(AnswerHeader, StatusLines) {
  const std::pair<const char*, long> cases[] = {
      {"HTTP/1.1 200 OK", 200},        {"HTTP/1.0 404 Not Found", 404}, {"HTTP/1.1 302", 302},
      {"HTTP/1.1 20 Short", 0},        {"HTTP/1.1 2x0 Odd", 0},         {"HTTP/1.1", 0},
      {"HTTP/1.1  200 Two spaces", 0},
  };
  for (const auto& [line, status] : cases) EXPECT_EQ(parseStatusCode(line), status) << line;
}

TEST(AnswerHeader, TakesTheFieldsTheTransportActsOn) {
  struct Case {
    const char* name;
    const char* text;
    long status;
    const char* location;
    std::optional<long long> length;
    bool chunked;
    bool hasBody;
    bool redirect;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", 200, "", 12, false, true, false},
      {"empty", "HTTP/1.1 200 OK\r\ncontent-length:0\r\n\r\n", 200, "", 0, false, false, false},
      {"204 has none", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", 204, "", 5, false, false, false},
      {"304 has none", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", 304, "", 5, false, false, false},
      {"chunked wins over a zero length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n",
       200, "", 0, true, true, false},
      {"to the end of the connection", "HTTP/1.1 200 OK\r\n\r\n", 200, "", std::nullopt, false, true, false},
      {"a length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\n", 200, "", std::nullopt, false,
       true, false},
      {"redirect", "HTTP/1.1 302 Found\r\nLOCATION: \t/next?a=b \r\nContent-Length: 5\r\n\r\n", 302, "/next?a=b", 5,
       false, true, true},
      {"redirect without Location", "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n", 302, "", 0, false, false, false},
      {"a status that is not followed", "HTTP/1.1 300 Choices\r\nLocation: /x\r\n\r\n", 300, "/x", std::nullopt, false,
       true, false},
      {"names match whole", "HTTP/1.1 301 Moved\r\nLocations: /x\r\nContent-Lengthy: 3\r\n\r\n", 301, "", std::nullopt,
       false, true, false},
      {"a line without colon", "HTTP/1.1 200 OK\r\ngarbage\r\nContent-Length: 0\r\n\r\n", 200, "", 0, false, false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerHeader header;
    std::vector<HeaderLine> seen = feed(header, c.text);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), HeaderLine::End);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), HeaderLine::End), 1);
    EXPECT_EQ(header.Status, c.status);
    EXPECT_EQ(header.Location, c.location);
    EXPECT_EQ(header.ContentLength, c.length);
    EXPECT_EQ(header.Chunked, c.chunked);
    EXPECT_EQ(answerHasBody(header), c.hasBody);
    EXPECT_EQ(isRedirectToFollow(header), c.redirect);
  }
}

TEST(AnswerHeader, AnInterimAnswerIsSkippedAndForgotten) {
  AnswerHeader header;
  std::vector<HeaderLine> seen = feed(header,
                                      "HTTP/1.1 103 Early Hints\r\nLocation: /hint\r\nContent-Length: 0\r\n\r\n"
                                      "HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(seen, (std::vector<HeaderLine>{HeaderLine::Part, HeaderLine::Part, HeaderLine::Part, HeaderLine::InterimEnd,
                                           HeaderLine::Part, HeaderLine::End}));
  EXPECT_EQ(header.Status, 200);
  EXPECT_EQ(header.Location, "");
  EXPECT_FALSE(header.ContentLength);
  EXPECT_TRUE(answerHasBody(header));
  EXPECT_FALSE(isRedirectToFollow(header));
}

HopRequest hopTo(const std::string& url, const std::string& method, bool withBody) {
  HopRequest hop;
  auto parts = parseURL(url);
  EXPECT_TRUE(parts) << url;
  if (parts) hop.Parts = *parts;
  hop.URL = url;
  hop.Method = method;
  hop.WithBody = withBody;
  return hop;
}

TEST(RequestHeader, LinesInTheOrderTheyGoOut) {
  HopRequest post = hopTo("http://h:8080/api/report", "POST", true);
  HopRequest redirected = hopTo("http://h/next", "GET", false);
  redirected.Credentials = BasicCredentials{"Aladdin", "open sesame"};
  redirected.Referer = "http://h/first";
  struct Case {
    const char* name;
    HopRequest hop;
    std::vector<std::string> caller;
    std::vector<std::string> want;
  } cases[] = {
      {"a POST with its type",
       post,
       {"Content-Type: application/json", "X-A: 1"},
       {"Host: h:8080", "Content-Type: application/json", "X-A: 1", "Accept:", "Expect:"}},
      // An empty field keeps libcurl's own form type out.
      {"a POST without type", post, {"X-A: 1"}, {"Host: h:8080", "X-A: 1", "Accept:", "Expect:", "Content-Type:"}},
      {"a GET after a redirect drops the body's fields",
       redirected,
       {"content-type: application/json", "Content-Length: 7", "X-A: 1"},
       {"X-A: 1",
        "Accept:", "Expect:", "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", "Referer: http://h/first"}},
  };
  for (const auto& c : cases) EXPECT_EQ(requestHeaderLines(c.hop, c.caller), c.want) << c.name;
}

}  // namespace
}  // namespace vesk
