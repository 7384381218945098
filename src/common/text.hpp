#pragma once
// Small text tools for the kernel's tables and the protocols' headers: sets of
// blank characters, trimming, field splitting and whole-token numbers. Each
// format names the blank set it has always used; they are not all alike.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace vesk {

// A set of bytes fixed at compile time, so that a membership test compiles
// to the comparisons a hand-written one would make: the socket tables' lines
// run to megabytes.
template <char... Chars>
struct CharSet {
  static constexpr bool contains(char c) { return ((c == Chars) || ...); }
};

// isspace() of the "C" locale: meminfo, stat, status, the mount tables.
using AsciiSpace = CharSet<' ', '\t', '\n', '\v', '\f', '\r'>;
// The socket tables' field separators. They split lines already cut at the
// line feed, so the set has never held one.
using SocketTableBlanks = CharSet<' ', '\t', '\v', '\f', '\r'>;

template <class Set>
std::string_view trimLeft(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && Set::contains(text[i])) ++i;
  return text.substr(i);
}

template <class Set>
std::string_view trimRight(std::string_view text) {
  std::size_t n = text.size();
  while (n > 0 && Set::contains(text[n - 1])) --n;
  return text.substr(0, n);
}

template <class Set = AsciiSpace>
std::string_view trim(std::string_view text) {
  return trimRight<Set>(trimLeft<Set>(text));
}

// Calls `onField` with each run of bytes outside `Blanks`, in order. When
// `onField` returns bool, false stops the split.
template <class Blanks, class OnField>
void forEachField(std::string_view line, OnField&& onField) {
  std::size_t pos = 0;
  while (pos < line.size()) {
    if (Blanks::contains(line[pos])) {
      ++pos;
      continue;
    }
    std::size_t end = pos;
    while (end < line.size() && !Blanks::contains(line[end])) ++end;
    if constexpr (std::is_same_v<std::invoke_result_t<OnField&, std::string_view>, bool>) {
      if (!onField(line.substr(pos, end - pos))) return;
    } else {
      onField(line.substr(pos, end - pos));
    }
    pos = end;
  }
}

// The first fields of `line` into `fields`; returns how many were found, at
// most fields.size(). The rest of the line is not looked at.
template <class Blanks>
std::size_t splitFields(std::string_view line, std::span<std::string_view> fields) {
  std::size_t count = 0;
  if (fields.empty()) return 0;
  forEachField<Blanks>(line, [&](std::string_view field) {
    fields[count++] = field;
    return count < fields.size();
  });
  return count;
}

// The whole of `text` as a number in `base`: nothing before or after it, no
// sign for unsigned types, no "0x", nothing out of range.
template <class T>
std::optional<T> parseInteger(std::string_view text, int base) {
  T value{};
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

template <class T>
std::optional<T> parseDecimal(std::string_view text) {
  return parseInteger<T>(text, 10);
}

template <class T>
std::optional<T> parseHex(std::string_view text) {
  return parseInteger<T>(text, 16);
}

// The value of one hexadecimal digit, or -1.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether text starts with prefix, ASCII letters compared without case (as
// header field names and URL schemes are).
constexpr bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i];
    char b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// ASCII letters lowered; every other byte, UTF-8 included, kept.
inline std::string lowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace vesk
