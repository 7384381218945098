#include <gtest/gtest.h>

#include "common/http_transport.hpp"
#include "common/url.hpp"

#include <optional>
#include <string>

namespace vesk {
namespace {

TEST(ParseURL, AcceptsHttpAndHttpsWithDecodedCredentials) {
  struct Case {
    const char* in;
    const char* scheme;
    bool hasUser;
    const char* user;
    const char* password;
    const char* host;
    int port;
  } cases[] = {
      {"http://h/api/report", "http", false, "", "", "h", 80},
      {"HTTPS://Reports.Example:8443/x?y#z", "https", false, "", "", "reports.example", 8443},
      {"https://h", "https", false, "", "", "h", 443},
      {"http://h:/p", "http", false, "", "", "h", 80},
      {"http://u:p@h/", "http", true, "u", "p", "h", 80},
      {"http://u@h/", "http", true, "u", "", "h", 80},
      {"http://u:@h/", "http", true, "u", "", "h", 80},
      {"http://us%40er:p%3A%2Fss@h/", "http", true, "us@er", "p:/ss", "h", 80},
      {"http://u:p@ss@h/", "http", true, "u", "p@ss", "h", 80},  // the last "@" ends the user part
      {"http://[::1]:9000/r", "http", false, "", "", "[::1]", 9000},
      {"http://h/path@x:y", "http", false, "", "", "h", 80},
      {"http://h:080/", "http", false, "", "", "h", 80},
      // A port that names no TCP port parses; sending fails (port 0).
      {"http://h:99999/", "http", false, "", "", "h", 0},
      {"http://h:0/", "http", false, "", "", "h", 0},
      {"http://h:100000000000000000000/", "http", false, "", "", "h", 0},
  };
  for (const auto& c : cases) {
    auto parsed = parseURL(c.in);
    ASSERT_TRUE(parsed) << c.in << ": " << parsed.error().Message;
    EXPECT_EQ(parsed->Scheme, c.scheme) << c.in;
    EXPECT_EQ(parsed->HasUser, c.hasUser) << c.in;
    EXPECT_EQ(parsed->User, c.user) << c.in;
    EXPECT_EQ(parsed->Password, c.password) << c.in;
    EXPECT_EQ(parsed->Host, c.host) << c.in;
    EXPECT_EQ(parsed->Port, c.port) << c.in;
  }
}

TEST(ParseURL, RejectsWhatCannotBeSentWithItsCause) {
  struct Case {
    const char* in;
    const char* cause;
  } cases[] = {
      {"", "unsupported protocol scheme \"\""},
      {"--help", "unsupported protocol scheme \"\""},
      {"/api/report", "unsupported protocol scheme \"\""},
      {"1http://h/", "unsupported protocol scheme \"\""},
      {"://h/x", "missing protocol scheme"},
      {"ftp://h/x", "unsupported protocol scheme \"ftp\""},
      {"file:///etc/passwd", "unsupported protocol scheme \"file\""},
      {"localhost:8080/api", "unsupported protocol scheme \"localhost\""},
      {"http:h/x", "missing host"},
      {"http:///x", "missing host"},
      {"http://u:p@/x", "missing host"},
      {"http://h:8x/", "invalid port \":8x\" after host"},
      {"http://h:+80/", "invalid port \":+80\" after host"},
      {"http://[::1/", "missing ']' in host"},
      {"http://u:p%zz@h/", "invalid URL escape \"%zz\""},
      {"http://h/a\nb", "invalid control character in URL"},
      {"http://h/\x7f", "invalid control character in URL"},
  };
  for (const auto& c : cases) {
    auto parsed = parseURL(c.in);
    ASSERT_FALSE(parsed) << c.in;
    EXPECT_EQ(parsed.error().Message, c.cause) << c.in;
  }
  // What libcurl's own parser refuses is refused too, in its words.
  EXPECT_FALSE(parseURL("http://a b/"));
}

TEST(DisplayURL, MasksThePasswordAndNothingElse) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://user:secret@host:8443/api/report", "https://user:***@host:8443/api/report"},
      {"https://user@host/api/report", "https://user@host/api/report"},
      {"http://u:p%40ss@h/?a=b:c@d", "http://u:***@h/?a=b:c@d"},
      {"http://:secret@h/", "http://:***@h/"},
      {"http://u:@h/", "http://u:***@h/"},
      {"http://u:p@ss@h/x?q=a:b@c", "http://u:***@h/x?q=a:b@c"},
      {"http://host/path@x:y", "http://host/path@x:y"},
      // The user part is where a URL parser finds it, scheme or not.
      {"//admin:pw@host/api/report", "//admin:***@host/api/report"},
      {"x?next=http://u:p@h/", "x?next=http://u:p@h/"},
      {"x#http://u:p@h/", "x#http://u:p@h/"},
      {"/a/b://u:p@h/", "/a/b://u:p@h/"},
      {"http:x//u:p@h/", "http:x//u:p@h/"},
      {"http://h?next=http://u:p@g/", "http://h?next=http://u:p@g/"},
      {"--help", "--help"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(displayURL(c.in), c.out) << c.in;
}

// What the process list shows of the agent's argument: the password hidden
// whole, whatever it holds, within the argument's own length.
TEST(ArgumentWithoutPassword, HidesThePasswordWholeAndLeavesTheRest) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"https://user:secret@host:8443/api/report", "https://user:***@host:8443/api/report"},
      {"http://u:p@ss:w%40rd@h/x?q=a:b@c", "http://u:***@h/x?q=a:b@c"},
      {"http://u:p%3A%2F%25@h/", "http://u:***@h/"},
      {std::string("http://u:\xFF\xFEpw\x80@h/"), "http://u:***@h/"},
      {"http://:secret@h/", "http://:***@h/"},
      // Shorter than the mask: one "*" a byte, so that it fits in place.
      {"http://u:ab@h/", "http://u:**@h/"},
      {"http://u:a@h/", "http://u:*@h/"},
      // Nothing to hide: the argument stays byte for byte.
      {"http://u:@h/", std::nullopt},
      {"https://user@host/api/report", std::nullopt},
      {"http://host/path@x:y", std::nullopt},
      {"https://reports.example/api/report", std::nullopt},
      {"--help", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> got = argumentWithoutPassword(c.in);
    EXPECT_EQ(got, c.out) << c.in;
    if (got) {
      EXPECT_LE(got->size(), c.in.size()) << c.in;
    }
  }
}

TEST(WithoutUserInfo, DropsTheUserPartOnly) {
  EXPECT_EQ(withoutUserInfo("http://u:p@h:1/x?q=u@v#f"), "http://h:1/x?q=u@v#f");
  EXPECT_EQ(withoutUserInfo("http://u@h/"), "http://h/");
  EXPECT_EQ(withoutUserInfo("http://h/p@x"), "http://h/p@x");
  EXPECT_EQ(withoutUserInfo("//u:p@h/x"), "//h/x");
  EXPECT_EQ(withoutUserInfo("x?next=http://u:p@h/"), "x?next=http://u:p@h/");
}

// The comparison the transport makes before credentials follow a redirect.
TEST(Redirects, SameOriginMeansSchemeHostAndPort) {
  struct Case {
    const char* from;
    const char* to;
    bool keeps;
  } cases[] = {
      {"http://u:p@h:8080/a", "http://h:8080/b", true},
      {"http://u:p@H:8080/a", "http://h:8080/b", true},  // host names compare without case
      {"http://u:p@h/a", "http://h:80/b", true},         // the default port written out
      {"https://u:p@h/a", "https://h:443/b", true},
      {"http://u:p@h:8080/a", "http://h:8081/b", false},   // another port
      {"http://u:p@h/a", "http://evil.example/b", false},  // another host
      {"https://u:p@h/a", "http://h/a", false},            // another scheme
      {"http://u:p@h/a", "https://h/a", false},
      {"http://u:p@127.0.0.1/a", "http://localhost/a", false},
      {"http://u:p@h/a", "ftp://h/a", false},
  };
  for (const auto& c : cases) {
    auto from = parseURL(c.from);
    auto to = parseURL(c.to);
    if (!from || !to) {
      EXPECT_FALSE(c.keeps) << c.from << " -> " << c.to;  // ftp://: the exchange fails before any request
      continue;
    }
    EXPECT_EQ(sameOrigin(*from, *to), c.keeps) << c.from << " -> " << c.to;
  }
}

TEST(Redirects, RefererIsThePreviousURLWithoutUserPartOrFragment) {
  struct Case {
    const char* previous;
    const char* next;
    const char* referer;  // null: none
  } cases[] = {
      {"http://u:p@h/a?x=1#frag", "http://h/b", "http://h/a?x=1"},
      {"http://h/a", "https://h/b", "http://h/a"},
      {"https://u:p@h/a", "https://g/b", "https://h/a"},
      {"https://h/a", "http://h/b", nullptr},  // never from https to http
      {"HTTPS://h/a", "http://h/b", nullptr},
  };
  for (const auto& c : cases) {
    auto referer = refererFor(c.previous, c.next);
    if (c.referer == nullptr) {
      EXPECT_FALSE(referer) << c.previous << " -> " << c.next;
    } else {
      ASSERT_TRUE(referer) << c.previous;
      EXPECT_EQ(*referer, c.referer) << c.previous << " -> " << c.next;
    }
  }
}

TEST(Redirects, MethodAndBodyAfterEachStatus) {
  struct Case {
    long status;
    const char* method;
    const char* after;
    bool keepsBody;
  } cases[] = {
      {301, "POST", "GET", false}, {302, "POST", "GET", false}, {303, "POST", "GET", false},
      {307, "POST", "POST", true}, {308, "POST", "POST", true}, {308, "GET", "GET", true},
      {303, "GET", "GET", false},
  };
  for (const auto& c : cases) {
    RedirectStep step = methodAfterRedirect(c.status, c.method);
    EXPECT_EQ(step.Method, c.after) << c.status;
    EXPECT_EQ(step.KeepsBody, c.keepsBody) << c.status;
  }
  for (long followed : {301, 302, 303, 307, 308}) EXPECT_TRUE(isFollowedRedirect(followed)) << followed;
  for (long other : {200, 300, 304, 305, 306, 404}) EXPECT_FALSE(isFollowedRedirect(other)) << other;
}

TEST(Redirects, RelativeLocationsResolveAgainstTheCurrentURL) {
  struct Case {
    const char* base;
    const char* location;
    const char* resolved;
  } cases[] = {
      {"http://h:1/api/report", "/new", "http://h:1/new"},
      {"http://h:1/api/report", "other", "http://h:1/api/other"},
      {"http://h:1/api/report", "../x?y=1", "http://h:1/x?y=1"},
      {"http://h:1/api/report", "//g:2/p", "http://g:2/p"},
      {"https://h/a", "http://u:p@g/b", "http://u:p@g/b"},
  };
  for (const auto& c : cases) {
    auto resolved = resolveReference(c.base, c.location);
    ASSERT_TRUE(resolved) << c.location << ": " << resolved.error().Message;
    EXPECT_EQ(*resolved, c.resolved) << c.location;
  }
}

TEST(BasicAuthorization, EncodesUserColonPassword) {
  // RFC 7617's own example, and the padding cases.
  EXPECT_EQ(basicAuthorization("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(basicAuthorization("u", ""), "Basic dTo=");
  EXPECT_EQ(basicAuthorization("ab", "c"), "Basic YWI6Yw==");
  EXPECT_EQ(basicAuthorization("us@er", "p:ss"), "Basic dXNAZXI6cDpzcw==");
  EXPECT_EQ(basicAuthorization("\xff", "\xfe"), "Basic /zr+");
}

}  // namespace
}  // namespace vesk
