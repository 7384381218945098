/*
 * Checks the text helpers. The trim and field splitters take a blank set as a type, and the set
 * decides which bytes count. parseDecimal and parseHex accept only a whole token and return
 * nullopt for any other input, overflow included. It also checks hexValue on each range edge and
 * checks that lowerASCII changes ASCII letters only.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vesk {
namespace {

TEST(Text, TrimTakesOnlyItsSetFromEitherEnd) {
  EXPECT_EQ(trim(" \t\n\v\f\rx y\r\n"), "x y");
  EXPECT_EQ(trim(" \t "), "");
  // Newline is not in SocketTableBlanks, so it is kept on both ends.
  EXPECT_EQ(trim<SocketTableBlanks>("\n7\n"), "\n7\n");
  // A CharSet may list any bytes, letters included. The extra parentheses shield the template's
  // commas from the macro.
  EXPECT_EQ((trim<CharSet<' ', 'k', 'B'>>(" 12 kB")), "12");
  EXPECT_EQ(trimLeft<CharSet<' '>>("  a  "), "a  ");
  EXPECT_EQ((trimRight<CharSet<' ', '\r', '\n'>>("  a \r\n")), "  a");
  EXPECT_EQ(trim("\xA0x\xA0"), "\xA0x\xA0");  // no byte above ASCII is a blank
}

TEST(Text, FieldsSplitAtRunsOfTheFormatsBlanks) {
  // set is passed only to carry its type into forEachField.
  auto fields = [](std::string_view line, auto set) {
    std::vector<std::string> seen;
    forEachField<decltype(set)>(line, [&](std::string_view f) { seen.emplace_back(f); });
    return seen;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(fields("", AsciiSpace{}), V{});
  EXPECT_EQ(fields("  cpu  1\t2\n3 ", AsciiSpace{}), (V{"cpu", "1", "2", "3"}));
  // With SocketTableBlanks, a newline stays inside a field, while \v, \f and \r split fields.
  EXPECT_EQ(fields("a\nb c", SocketTableBlanks{}), (V{"a\nb", "c"}));
  EXPECT_EQ(fields("a\v\fb\r", SocketTableBlanks{}), (V{"a", "b"}));
  std::array<std::string_view, 2> two;
  // Fills at most two slots and returns how many it filled, so "z" is dropped.
  EXPECT_EQ(splitFields<AsciiSpace>("x y z", two), 2u);
  EXPECT_EQ(two[1], "y");
  EXPECT_EQ(splitFields<AsciiSpace>(" x ", two), 1u);
}

TEST(Text, NumbersAreWholeTokens) {
  EXPECT_EQ(parseDecimal<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parseDecimal<std::uint64_t>("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parseDecimal<std::int32_t>("-5"), -5);
  // Rejects any sign, surrounding blank, trailing junk or radix prefix. "-5" fails for an unsigned
  // type even though int32 accepts it.
  for (const char* bad : {"", "-5", "+5", " 5", "5 ", "5x", "0x5"}) {
    EXPECT_EQ(parseDecimal<std::uint64_t>(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(parseHex<std::uint32_t>("0100007F"), 0x0100007Fu);
  EXPECT_EQ(parseHex<std::uint32_t>("ffffFFFF"), 0xFFFFFFFFu);
  // Nine hex digits overflow 32 bits.
  EXPECT_EQ(parseHex<std::uint32_t>("1ffffffff"), std::nullopt);
  EXPECT_EQ(parseHex<std::uint32_t>("0x1"), std::nullopt);
  const std::string digits = "09afAFgG/:@`";
  // '/' and ':' lie next to the digits, and '@' and '`' lie next to the letters. Each of them,
  // like g and G, gives -1.
  const int values[] = {0, 9, 10, 15, 10, 15, -1, -1, -1, -1, -1, -1};
  for (std::size_t i = 0; i < digits.size(); ++i) EXPECT_EQ(hexValue(digits[i]), values[i]) << digits[i];
  // The non-ASCII bytes of Ä pass through unchanged.
  EXPECT_EQ(lowerASCII("HTTPS://Ä.Example"), "https://Ä.example");
}

}  // namespace
}  // namespace vesk
