#include <gtest/gtest.h>

#include <string>

#include "agent/version_info.hpp"

namespace vesk {
namespace {

// `n` times U+FFFD.
std::string fffd(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "\xEF\xBF\xBD";
  return out;
}

TEST(DecodeVersionInfo, TakesTheFirstValueByKeyWithCaseFolding) {
  struct Case {
    std::string body;
    bool ok;
    VersionInfo want;
  } cases[] = {
      {R"({"version":"1.0.1","url_windows":"W","url_linux":"L"})", true, {"1.0.1", "W", "L"}},
      {R"({"version":"1.0.0","url_linux":"http://h/a"})", true, {"1.0.0", "", "http://h/a"}},
      {R"({"url_linux":"L","sha256":"ab"})", true, {"", "", "L"}},
      {"null", true, {}},
      {" \r\n\tnull trailing", true, {}},
      {"{}", true, {}},
      {R"({"Version":"2","URL_LINUX":"L","Url_Windows":"W"})", true, {"2", "W", "L"}},
      // Only by Unicode simple folding: LONG S folds to "s".
      {R"({"ver\u017Fion":"3"})", true, {"3", "", ""}},
      {"{\"VER\xC5\xBFION\":\"3\"}", true, {"3", "", ""}},
      // Capital I with dot has no simple folding; fullwidth letters do not fold to ASCII.
      {R"({"VERS\u0130ON":"4"})", true, {}},
      {R"({"\uFF56ersion":"4"})", true, {}},
      {R"({"versio":"4","versions":"4"," version":"4"})", true, {}},
      {R"({"version":"1.0.1"} and then some text)", true, {"1.0.1", "", ""}},
      {R"({"version":"1"}{"version":"2"})", true, {"1", "", ""}},
      {R"({"version":"1","version":"2"})", true, {"2", "", ""}},
      {R"({"version":"1","VERSION":"2"})", true, {"2", "", ""}},
      {R"({"VERSION":"2","version":"1"})", true, {"1", "", ""}},
      {R"({"version":"1","version":null,"url_linux":null})", true, {"1", "", ""}},
      {R"({"sha256":{"version":2,"list":[1,{"a":[]}]},"version":"9"})", true, {"9", "", ""}},
      {R"({"version":"a\nb\u00e9\""})", true, {"a\nb\xC3\xA9\"", "", ""}},
      {R"({"version":2})", false, {}},
      {R"({"url_windows":true,"version":"1"})", false, {}},
      {R"({"version":"1","url_linux":{"x":"y"}})", false, {}},
      {R"({"version":["1"]})", false, {}},
      {R"({"version":"1")", false, {}},
      {R"({version:"1"})", false, {}},
      {"nul", false, {}},
      {"", false, {}},
      {"  \n", false, {}},
      {"[]", false, {}},
      {R"("1.0.1")", false, {}},
      {"2", false, {}},
      {"true", false, {}},
      // Each byte outside well-formed UTF-8 is U+FFFD, in keys and values alike:
      // in an ignored member, in the version (a truncated sequence, an overlong
      // lead, a lone continuation, an encoded surrogate), in a key.
      {"{\"notes\":\"caf\xE9\",\"version\":\"2.0\"}", true, {"2.0", "", ""}},
      {"{\"version\":\"1\xE2\x82x\xC0\xAF\xED\xA0\x80\"}", true, {"1" + fffd(2) + "x" + fffd(5), "", ""}},
      {"{\"version\":\"2\",\"ver\xFFsion\":\"7\",\"url_linux\xE9\":\"L\"}", true, {"2", "", ""}},
      // RFC 8259's grammar, not a double's range: any number is a number,
      // and an escaped surrogate without its pair is U+FFFD.
      {R"({"version":"2.0","size":1e400})", true, {"2.0", "", ""}},
      {R"({"version":"12\ud800x"})", true, {"12\xEF\xBF\xBDx", "", ""}},
      {R"({"version":"\udc00\ud83d\ude00\ud800\u0041"})",
       true,
       {"\xEF\xBF\xBD\xF0\x9F\x98\x80\xEF\xBF\xBD"
        "A",
        "", ""}},
      {R"({"n":[-0.5e-9999,123456789012345678901234567890,1E+2],"version":"3"})", true, {"3", "", ""}},
      {R"({"version":"\ud800\uZZZZ"})", false, {}},
      {R"({"n":01,"version":"3"})", false, {}},
      {R"({"n":1.,"version":"3"})", false, {}},
      {R"({"n":-,"version":"3"})", false, {}},
      {R"({"n":[1,],"version":"3"})", false, {}},
      {R"({"version":"3",})", false, {}},
      {"{\"version\":\"a\tb\"}", false, {}},  // a raw tab inside a string
      {R"({"version":"\x41"})", false, {}},
      {"\xEF\xBB\xBF{}", false, {}},  // a byte-order mark is not white space
  };
  for (const auto& c : cases) {
    auto got = decodeVersionInfo(c.body);
    ASSERT_EQ(got.ok(), c.ok) << c.body;
    if (!got) continue;
    EXPECT_EQ(got->Version, c.want.Version) << c.body;
    EXPECT_EQ(got->URLWindows, c.want.URLWindows) << c.body;
    EXPECT_EQ(got->URLLinux, c.want.URLLinux) << c.body;
  }
}

// Feeds `body` one byte at a time; returns how many bytes were taken.
std::size_t feedBytes(VersionBodyReader& reader, const std::string& body) {
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (!reader.feed(std::string_view(body).substr(i, 1))) return i + 1;
  }
  return body.size();
}

TEST(VersionBodyReader, StopsTakingTheBodyAtTheEndOfTheFirstValue) {
  struct Case {
    std::string body;
    std::size_t taken;  // bytes read before the reader stopped
    bool ok;
  } cases[] = {
      {R"({"sha256":"}\"{","list":[{}],"version":"2"}REST)", 43, true},
      {"\n null REST", 6, true},
      {R"({"version":"2")", 14, false},  // body ended early
      {"[REST", 1, false},
      {"2 REST", 1, false},
  };
  for (const auto& c : cases) {
    VersionBodyReader reader;
    EXPECT_EQ(feedBytes(reader, c.body), c.taken) << c.body;
    EXPECT_EQ(reader.decode().ok(), c.ok) << c.body;
  }

  VersionBodyReader whole;
  EXPECT_FALSE(whole.feed(R"({"version":"2"} {"version":"3"})"));
  auto info = whole.decode();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Version, "2");
}

TEST(VersionBodyReader, AFirstValueBeyondOneMebibyteFails) {
  auto padded = [](std::size_t total) {
    std::string head = R"({"version":"2","pad":")";
    std::string tail = R"("})";
    return head + std::string(total - head.size() - tail.size(), 'a') + tail;
  };
  VersionBodyReader fits;
  EXPECT_FALSE(fits.feed(padded(kMaxVersionBodyBytes) + "REST"));
  EXPECT_TRUE(fits.decode().ok());

  VersionBodyReader tooLong;
  std::string body = padded(kMaxVersionBodyBytes + 1);
  // Fed in pieces, as the transport hands them over.
  bool wantsMore = true;
  std::size_t offset = 0;
  for (; wantsMore && offset < body.size(); offset += 16384) {
    wantsMore = tooLong.feed(std::string_view(body).substr(offset, 16384));
  }
  EXPECT_FALSE(wantsMore);
  EXPECT_FALSE(tooLong.decode().ok());
}

}  // namespace
}  // namespace vesk
