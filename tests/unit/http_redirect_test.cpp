// The redirect policy without sockets: which request follows which answer.
// The transport tests run the same rules through loopback servers.

#include <gtest/gtest.h>

#include <string>

#include "common/http_redirect.hpp"
#include "common/url.hpp"

namespace vesk {
namespace {

HopRequest startAt(const std::string& url, const std::string& method = "POST") {
  auto parts = parseURL(url);
  EXPECT_TRUE(parts) << url << ": " << parts.error().Message;
  return firstHop(url, parts ? *parts : ParsedURL{}, method);
}

HopRequest follow(const HopRequest& from, long status, const std::string& location) {
  auto next = followRedirect(from, status, location, 10);
  EXPECT_TRUE(next) << location << ": " << next.error().Message;
  return next ? *next : HopRequest{};
}

TEST(RedirectPolicy, TheFirstRequestTakesItsCredentialsFromTheURL) {
  HopRequest first = startAt("http://u%40x:p%3Ass@h/a");
  EXPECT_EQ(first.Number, 1);
  EXPECT_EQ(first.Method, "POST");
  EXPECT_TRUE(first.WithBody);
  ASSERT_TRUE(first.Credentials);
  EXPECT_EQ(first.Credentials->User, "u@x");
  EXPECT_EQ(first.Credentials->Password, "p:ss");
  EXPECT_FALSE(first.Referer);
  EXPECT_FALSE(startAt("http://h/a", "GET").WithBody);
  EXPECT_FALSE(startAt("http://h/a").Credentials);
}

TEST(RedirectPolicy, CredentialsGoOnOnlyToTheSameSchemeHostAndPort) {
  struct Case {
    const char* name;
    const char* from;
    const char* location;
    const char* user;  // of the next request; null: no credentials
    const char* password;
    const char* url;  // the next request's URL
  } cases[] = {
      {"relative", "http://u:pw@h:8080/a", "/b", "u", "pw", "http://h:8080/b"},
      {"same server, absolute", "http://u:pw@h:8080/a", "http://h:8080/b", "u", "pw", "http://h:8080/b"},
      {"default port written out", "http://u:pw@h/a", "http://H:80/b", "u", "pw", "http://H:80/b"},
      {"another port", "http://u:pw@h:8080/a", "http://h:8081/b", nullptr, nullptr, "http://h:8081/b"},
      {"another host, same port", "http://u:pw@h/a", "http://g/b", nullptr, nullptr, "http://g/b"},
      {"another scheme", "http://u:pw@h/a", "https://h/b", nullptr, nullptr, "https://h/b"},
      {"another scheme, back to http", "https://u:pw@h/a", "http://h/b", nullptr, nullptr, "http://h/b"},
      {"another host with a user part of its own", "http://u:pw@h/a", "http://v:other@g/b", "v", "other",
       "http://v:other@g/b"},
      {"a user part without password", "http://u:pw@h/a", "http://v@h/b", "v", "", "http://v@h/b"},
      {"none to begin with", "http://h/a", "/b", nullptr, nullptr, "http://h/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HopRequest next = follow(startAt(c.from), 307, c.location);
    EXPECT_EQ(next.URL, c.url);
    if (c.user == nullptr) {
      EXPECT_FALSE(next.Credentials);
    } else {
      ASSERT_TRUE(next.Credentials);
      EXPECT_EQ(next.Credentials->User, c.user);
      EXPECT_EQ(next.Credentials->Password, c.password);
    }
  }
}

TEST(RedirectPolicy, CredentialsOnceDroppedStayDroppedOnTheWayBack) {
  HopRequest first = startAt("http://u:pw@h/a");
  HopRequest away = follow(first, 302, "http://g/b");
  HopRequest back = follow(away, 302, "http://h/c");
  EXPECT_FALSE(away.Credentials);
  EXPECT_FALSE(back.Credentials);
}

TEST(RedirectPolicy, MethodAndBodyFollowTheStatus) {
  struct Case {
    long status;
    const char* method;
    const char* after;
    bool withBody;
  } cases[] = {
      {301, "POST", "GET", false}, {302, "POST", "GET", false}, {303, "POST", "GET", false},
      {307, "POST", "POST", true}, {308, "POST", "POST", true}, {307, "GET", "GET", false},
      {303, "GET", "GET", false},
  };
  for (const auto& c : cases) {
    HopRequest next = follow(startAt("http://h/a", c.method), c.status, "/b");
    EXPECT_EQ(next.Method, c.after) << c.status << " " << c.method;
    EXPECT_EQ(next.WithBody, c.withBody) << c.status << " " << c.method;
  }
  // A body dropped once does not come back with a later 307.
  HopRequest get = follow(startAt("http://h/a"), 303, "/b");
  HopRequest again = follow(get, 307, "/c");
  EXPECT_EQ(again.Method, "GET");
  EXPECT_FALSE(again.WithBody);
}

TEST(RedirectPolicy, RefererIsThePreviousURLUnlessHttpsStepsDownToHttp) {
  struct Case {
    const char* from;
    const char* location;
    const char* referer;  // null: none
  } cases[] = {
      {"http://u:pw@h/a?x=1#frag", "/b", "http://h/a?x=1"},
      {"http://h/a", "https://h/b", "http://h/a"},
      {"https://u:pw@h/a", "https://g/b", "https://h/a"},
      {"https://h/a", "http://h/b", nullptr},
      {"https://h/a", "HTTP://h/b", nullptr},
  };
  for (const auto& c : cases) {
    HopRequest next = follow(startAt(c.from), 302, c.location);
    if (c.referer == nullptr) {
      EXPECT_FALSE(next.Referer) << c.from << " -> " << c.location;
    } else {
      ASSERT_TRUE(next.Referer) << c.from << " -> " << c.location;
      EXPECT_EQ(*next.Referer, c.referer);
    }
  }
}

TEST(RedirectPolicy, CountsHopsAndStopsAfterTheLastAllowedRequest) {
  for (int maxRequests : {1, 3, 10}) {
    HopRequest hop = startAt("http://h/loop");
    int sent = 1;
    for (; sent <= maxRequests; ++sent) {
      EXPECT_EQ(hop.Number, sent);
      auto next = followRedirect(hop, 302, "/loop", maxRequests);
      if (!next) {
        EXPECT_EQ(next.error().Message, "stopped after " + std::to_string(maxRequests) + " redirects");
        break;
      }
      hop = *next;
    }
    EXPECT_EQ(sent, maxRequests) << "requests sent before stopping";
  }
}

TEST(RedirectPolicy, ALocationThatCannotBeFollowedNamesItsCause) {
  struct Case {
    const char* location;
    std::string cause;  // the whole cause, or its beginning when it ends in "*"
  } cases[] = {
      {"ftp://127.0.0.1/x", "redirect to \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"ftp://u:secret@h/x", "redirect to \"ftp://u:***@h/x\": unsupported protocol scheme \"ftp\""},
      {"gopher://h:70/", "redirect to \"gopher://h:70/\": unsupported protocol scheme \"gopher\""},
      {"mailto:a@b", "failed to parse Location header \"mailto:a@b\": *"},
      {"http://[::1/x", "failed to parse Location header \"http://[::1/x\": *"},
  };
  for (const auto& c : cases) {
    auto next = followRedirect(startAt("http://u:pw@h/a"), 302, c.location, 10);
    ASSERT_FALSE(next) << c.location;
    const std::string& text = next.error().Message;
    if (c.cause.ends_with('*')) {
      EXPECT_TRUE(text.starts_with(c.cause.substr(0, c.cause.size() - 1))) << text;
      EXPECT_GT(text.size(), c.cause.size() - 1) << text;
    } else {
      EXPECT_EQ(text, c.cause);
    }
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  }
}

TEST(RedirectPolicy, APortOutsideTheRangeIsFollowedAndRefusedBeforeSending) {
  HopRequest next = follow(startAt("http://h/a"), 302, "http://h:0/b");
  EXPECT_EQ(next.Parts.Port, 0);
  EXPECT_EQ(portOutOfRange(next.Parts), "port 0 is out of range");
}

}  // namespace
}  // namespace vesk
