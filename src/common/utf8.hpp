#pragma once
// UTF-8 well-formedness, encoding and quoted-string decoding, shared by the
// JSON writer, the mount point decoder and the version document reader.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.hpp"

namespace vesk {

// Length of the well-formed UTF-8 sequence at the start of `s` (Unicode's
// table of well-formed byte sequences: no overlongs, no surrogates, nothing
// past U+10FFFF), or 0 when it is ill-formed or `s` is empty.
inline std::size_t utf8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  const auto c0 = static_cast<unsigned char>(s[0]);
  if (c0 < 0x80) return 1;
  if (c0 < 0xC2 || c0 > 0xF4) return 0;
  const std::size_t n = c0 < 0xE0 ? 2 : c0 < 0xF0 ? 3 : 4;
  if (s.size() < n) return 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c0 == 0xE0) lo = 0xA0;
  if (c0 == 0xED) hi = 0x9F;
  if (c0 == 0xF0) lo = 0x90;
  if (c0 == 0xF4) hi = 0x8F;
  const auto c1 = static_cast<unsigned char>(s[1]);
  if (c1 < lo || c1 > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[k]);
    if (c < 0x80 || c > 0xBF) return 0;
  }
  return n;
}

// Appends the UTF-8 encoding of the code point `cp` (at most U+10FFFF).
inline void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes one UTF-8 sequence at `i` and steps past it; `text` must be
// well-formed there.
inline char32_t nextCodePoint(std::string_view text, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
  char32_t cp = extra == 0 ? lead : lead & (0x3F >> extra);
  for (int k = 1; k <= extra && i + k < text.size(); ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
  i += static_cast<std::size_t>(extra) + 1;
  return cp;
}

// Whether the well-formed UTF-8 `key` equals the lower-case ASCII `name`
// under Unicode simple case folding. Besides A-Z only KELVIN SIGN (to k) and
// LONG S (to s) fold to an ASCII letter; U+0130 has no simple folding at all.
inline bool foldEqualsASCII(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    char32_t cp = nextCodePoint(key, i);
    if (cp >= U'A' && cp <= U'Z') cp += U'a' - U'A';
    if (cp == U'\u212A') cp = U'k';
    if (cp == U'\u017F') cp = U's';
    if (cp != static_cast<char32_t>(static_cast<unsigned char>(want))) return false;
  }
  return i == key.size();
}

// `text` for a log line or a one-line record: control bytes and bytes that
// are not UTF-8 (and, with `escapeBackslash`, the backslash, so that the form
// stays one-to-one) become "\xNN"; cut at `maxBytes` of the result's source
// on a character boundary.
inline std::string escapedText(std::string_view text, std::size_t maxBytes, bool escapeBackslash = false) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = utf8SequenceLength(text.substr(i));
    const auto c = static_cast<unsigned char>(text[i]);
    const bool plain = n > 1 || (n == 1 && c >= 0x20 && c != 0x7F && !(escapeBackslash && c == '\\'));
    if (!plain) n = 1;
    if (i + n > maxBytes) break;
    if (plain) {
      out.append(text.substr(i, n));
    } else {
      constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
    i += n;
  }
  return out;
}

}  // namespace vesk
