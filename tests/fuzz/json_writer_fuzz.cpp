// Host names, process names and mount points reach the report as JSON texts,
// byte for byte from outside. Any bytes must give a JSON string that a strict
// parser reads back to the same text (each ill-formed byte as U+FFFD), with
// nothing raw that could break the document or the page it lands in. Any
// finite double must come out in the server's number form and read back.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_writer.hpp"
#include "utf8_reference.hpp"

namespace {

void checkString(std::string_view text) {
  std::string out = "[";
  vesk::appendJsonString(out, text);
  out.push_back(']');

  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (c < 0x20 || c == '<' || c == '>' || c == '&') std::abort();
    if (c == 0xE2 && i + 2 < out.size() && static_cast<unsigned char>(out[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(out[i + 2]) == 0xA8 || static_cast<unsigned char>(out[i + 2]) == 0xA9)) {
      std::abort();  // U+2028, U+2029
    }
  }
  if (!vesk::fuzz::isValidUtf8(out)) std::abort();

  const auto doc = nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_array() || doc.size() != 1 || !doc[0].is_string()) std::abort();
  if (doc[0].get_ref<const std::string&>() != vesk::fuzz::replaceIllFormed(text)) std::abort();
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void checkNumber(double value) {
  std::string out;
  vesk::appendJsonNumber(out, value);
  if (value == 0) {
    if (out != "0") std::abort();
    return;
  }
  if (std::strtod(out.c_str(), nullptr) != value) std::abort();

  std::string_view s = out;
  if (s.starts_with('-') != std::signbit(value)) std::abort();
  if (s.starts_with('-')) s.remove_prefix(1);
  const double magnitude = std::fabs(value);
  const std::size_t e = s.find('e');
  std::string_view mantissa = s.substr(0, e);
  if (magnitude >= 1e-6 && magnitude < 1e21) {
    // Plain: integer digits without leading zeros, a fraction only when
    // there is one, and no trailing zero in it.
    if (e != std::string_view::npos) std::abort();
    const std::size_t point = s.find('.');
    const std::string_view whole = s.substr(0, point);
    if (!allDigits(whole) || (whole.size() > 1 && whole.front() == '0')) std::abort();
    if (point != std::string_view::npos) {
      const std::string_view fraction = s.substr(point + 1);
      if (!allDigits(fraction) || fraction.back() == '0') std::abort();
    }
  } else {
    // d[.ddd]e(+|-)N, N without leading zeros.
    if (e == std::string_view::npos || e + 2 >= s.size()) std::abort();
    if (mantissa.empty() || mantissa.front() < '1' || mantissa.front() > '9') std::abort();
    if (mantissa.size() > 1) {
      if (mantissa[1] != '.' || !allDigits(mantissa.substr(2)) || mantissa.back() == '0') std::abort();
    }
    const char sign = s[e + 1];
    if ((sign == '+') != (magnitude >= 1e21) || (sign != '+' && sign != '-')) std::abort();
    const std::string_view exponent = s.substr(e + 2);
    if (!allDigits(exponent) || exponent.front() == '0') std::abort();
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  const std::size_t first = digits.find_first_not_of('0');
  const std::size_t last = digits.find_last_not_of('0');
  if (first == std::string::npos) std::abort();
  const std::size_t significant = last - first + 1;

  // Shortest digits: no more than the fewest with which a decimal reads
  // back the same. For each count the candidates are the C library's
  // correctly rounded digits and their two neighbours, since the interval
  // that reads back is lopsided at powers of two.
  for (int precision = 0; precision < 17; ++precision) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.*e", precision, std::fabs(value));
    std::string rounded;
    for (const char* p = buf; *p != 'e'; ++p) {
      if (*p != '.') rounded.push_back(*p);
    }
    const long long m = std::stoll(rounded);
    const int exponent = std::atoi(std::strchr(buf, 'e') + 1) - precision;
    for (long long candidate : {m - 1, m, m + 1}) {
      const std::string text = std::to_string(candidate) + "e" + std::to_string(exponent);
      if (candidate > 0 && std::strtod(text.c_str(), nullptr) == std::fabs(value)) {
        if (significant > static_cast<std::size_t>(precision) + 1) std::abort();
        return;
      }
    }
  }
  if (significant > 17) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  checkString(input);
  if (size >= 8) {
    double value = 0;
    std::memcpy(&value, data, sizeof value);
    if (std::isfinite(value)) checkNumber(value);
    std::memcpy(&value, data + size - 8, sizeof value);
    if (std::isfinite(value)) checkNumber(value);
  }
  return 0;
}
