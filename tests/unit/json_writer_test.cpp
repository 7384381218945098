#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "common/json_writer.hpp"

namespace vesk {
namespace {

// Returns only what one appendJsonString call writes into an empty buffer, quotes included.
std::string quote(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

// Returns the text that one appendJsonNumber call appends for a single double.
std::string number(double value) {
  std::string out;
  appendJsonNumber(out, value);
  return out;
}

TEST(JsonWriter, EscapesTexts) {
  using namespace std::string_literals;
  // The input is a std::string so that embedded NULs built with the s suffix keep their full
  // length.
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain text", R"("plain text")"},
      {"", R"("")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x1b\x1f"s, R"("\u0001\u001b\u001f")"},
      {"nul\0byte"s, R"("nul\u0000byte")"},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"del\x7f", "\"del\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
      {"\xe2\x80\xa8|\xe2\x80\xa9|\xe2\x80\xaa", "\"\\u2028|\\u2029|\xe2\x80\xaa\""},
      {"\xed\x9f\xbf \xf4\x8f\xbf\xbf", "\"\xed\x9f\xbf \xf4\x8f\xbf\xbf\""},  // U+D7FF, U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

TEST(JsonWriter, OneReplacementEscapePerIllFormedByte) {
  struct Case {
    const char* name;
    std::string in;
    const char* out;
  } cases[] = {
      {"lone continuation", "a\x80z", R"("a\ufffdz")"},
      {"two continuations", "\x80\xbf", R"("\ufffd\ufffd")"},
      {"overlong NUL", "\xc0\x80", R"("\ufffd\ufffd")"},
      {"overlong slash", "\xc1\xaf", R"("\ufffd\ufffd")"},
      {"overlong three bytes", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"F5 lead", "\xf5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"FF", "\xff", R"("\ufffd")"},
      {"truncated two bytes at end", "ab\xc3", R"("ab\ufffd")"},
      {"truncated three bytes", "\xe2\x82z", R"("\ufffd\ufffdz")"},
      {"truncated four bytes", "\xf0\x9f\x9a", R"("\ufffd\ufffd\ufffd")"},
      {"truncated before a good one", "\xe2\xc3\xa9", "\"\\ufffd\xc3\xa9\""},
      {"bad byte inside a name", "ng\xffinx", R"("ng\ufffdinx")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.name;
}

// Numbers use the shortest digits that read back as the same double. Plain decimal covers
// magnitudes from 1e-6 up to just below 1e21. Outside that range the exponent form is used, with
// no leading zeros and '+' on positive exponents. Negative zero prints as 0, and NaN and infinity
// become null.
TEST(JsonWriter, FloatsInShortestRoundTripForm) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {50, "50"},
      {37.5, "37.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {39.5, "39.5"},
      {0.000125, "0.000125"},
      {0.000001, "0.000001"},
      {0.00000099999999999999995, "0.000001"},  // rounds to the same double
      {5e-7, "5e-7"},
      {1.25e-10, "1.25e-10"},
      {5e-324, "5e-324"},
      {1734183000, "1734183000"},
      {1e20, "100000000000000000000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {123456789012345680.0, "123456789012345680"},
      {9007199254740994.0, "9007199254740994"},  // 2^53 + 2
      {12345.678, "12345.678"},
      {-37.5, "-37.5"},
      {-5e-7, "-5e-7"},
      {-1e21, "-1e+21"},
      {-1734183000, "-1734183000"},
      {std::nan(""), "null"},
      {inf, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(number(c.in), c.out) << c.out;
}

// Commas appear only between siblings, and empty containers print as {} and []. The int64 and
// uint64 overloads print their extreme values exactly, and take() returns the finished text.
TEST(JsonWriter, IntegersAndPunctuation) {
  JsonWriter w;
  w.beginObject();
  w.key("a");
  w.beginArray();
  w.integer(std::int64_t{-2147483648LL});
  w.integer(std::uint64_t{18446744073709551615ULL});
  w.integer(std::int64_t{0});
  w.beginObject();
  w.endObject();
  w.beginArray();
  w.endArray();
  w.null();
  w.endArray();
  w.key("b");
  w.string("x");
  w.endObject();
  EXPECT_EQ(w.take(), R"({"a":[-2147483648,18446744073709551615,0,{},[],null],"b":"x"})");
}

// Another decoder as the judge: random mixes of the byte classes above, and
// random bit patterns for numbers.
TEST(JsonWriter, RandomInputsDecodeBack) {
  // A fixed seed keeps every run on the same inputs, so a failure reproduces.
  std::mt19937_64 random(20241214);
  // Drawing from this small set rather than from all 256 values makes strings of up to seven bytes
  // dense in the byte classes tested above.
  const unsigned char bytes[] = {'a',  '"',  '\\', '<',  '&',  0x00, 0x1f, 0x7f, 0x80, 0xa0, 0xa8, 0xbf, 0xc0,
                                 0xc2, 0xdf, 0xe0, 0xe2, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff, 0x9f, 0x8f, 0x90};
  for (int i = 0; i < 20000; ++i) {
    std::string text(random() % 8, '\0');
    for (auto& c : text) c = static_cast<char>(bytes[random() % sizeof bytes]);
    const std::string encoded = quote(text);
    const auto decoded = nlohmann::json::parse(encoded).get<std::string>();
    // nlohmann::json's dump throws type_error on invalid UTF-8, which is what makes it work as the
    // well-formedness judge.
    bool wellFormed = true;
    try {
      (void)nlohmann::json(text).dump();
    } catch (const nlohmann::json::type_error&) {
      wellFormed = false;
    }
    if (wellFormed) {
      // Well-formed text must decode back byte for byte.
      ASSERT_EQ(decoded, text) << encoded;
    } else {
      // Otherwise at least one replacement escape must appear, and the decoded text must itself be
      // valid UTF-8.
      ASSERT_NE(encoded.find("\\ufffd"), std::string::npos) << encoded;
      (void)nlohmann::json(decoded).dump();  // throws if anything ill-formed slipped through
    }
  }
  for (int i = 0; i < 20000; ++i) {
    // Random 64-bit patterns reinterpreted as doubles reach subnormals, huge exponents and odd
    // mantissas. NaNs and infinities are skipped because they print as null.
    std::uint64_t bits = random();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    if (!std::isfinite(value)) continue;
    const std::string text = number(value);
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
    // Only a sign, digits, the point and exponent characters may appear.
    ASSERT_EQ(text.find_first_not_of("-0123456789.e+"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace vesk
