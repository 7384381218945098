#pragma once
// UTF-8 well-formedness, shared by the JSON writer and the mount point decoder.

#include <cstddef>
#include <string_view>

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

}  // namespace vesk
