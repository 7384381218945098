#include <gtest/gtest.h>

#include <string>

#include "common/base64.hpp"

namespace vesk {
namespace {

TEST(Base64, EncodesTheRfc4648TestVectors) {
  // RFC 4648, section 10: every length modulo 3, so both paddings and none.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) EXPECT_EQ(base64Encode(plain), encoded) << plain;
}

TEST(Base64, UsesTheLastTwoLettersOfTheStandardAlphabetAndEveryByteValue) {
  // The two letters where the standard and URL-safe alphabets differ, and
  // bytes at and above 0x80, which a signed char would turn negative.
  const std::pair<std::string, std::string> cases[] = {
      {"\xfb\xff", "+/8="}, {"\xff\xfe", "//4="},     {std::string("\0\0\0", 3), "AAAA"},
      {"\x80", "gA=="},     {"\xff\xff\xff", "////"},
  };
  for (const auto& [plain, encoded] : cases) EXPECT_EQ(base64Encode(plain), encoded) << encoded;
}

}  // namespace
}  // namespace vesk
