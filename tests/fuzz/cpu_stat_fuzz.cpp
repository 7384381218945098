// The first line of stat comes from the kernel, or from whatever HOST_PROC
// points at: a record is parsed or refused, and any two records give a
// usage within [0, 100].

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/cpu_stat.hpp"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (isBlank(line[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < line.size() && !isBlank(line[j])) ++j;
    out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Decimal digits as the kernel prints a 64-bit counter.
bool plainDigits(std::string_view s) {
  if (s.empty() || s.size() > 20) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::vector<double> counters(const vesk::CpuTimes& t) {
  return {t.User, t.System, t.Idle, t.Nice, t.Iowait, t.Irq, t.Softirq, t.Steal, t.Guest, t.GuestNice};
}

void checkUsage(const vesk::CpuTimes& a, const vesk::CpuTimes& b) {
  const double u = vesk::cpuUsage(a, b);
  if (std::isnan(u) || u < 0 || u > 100) std::abort();
}

std::optional<vesk::CpuTimes> parseChecked(std::string_view line) {
  auto t = vesk::parseCpuTimes(line);
  auto f = fieldsOf(line);
  // The line is read up to its eleventh field; later ones are not ours.
  std::size_t used = f.size() < 11 ? f.size() : 11;
  bool plain = used >= 8 && f[0].starts_with("cpu");
  for (std::size_t i = 1; plain && i < used; ++i) plain = plainDigits(f[i]);
  if (plain) {
    if (!t) std::abort();  // plain counters must always be accepted
    if (t->CPU != f[0]) std::abort();
    for (double v : counters(*t)) {
      if (!std::isfinite(v) || v < 0) std::abort();
    }
    // User is the second field in ticks; a hundredth of it in seconds.
    const double user = std::strtod(std::string(f[1]).c_str(), nullptr) / 100;
    if (t->User != user) std::abort();
  }
  if (t) {
    if (used < 8 || !f[0].starts_with("cpu")) std::abort();
    for (double v : counters(*t)) {
      if (!std::isfinite(v)) std::abort();
    }
    checkUsage(*t, *t);
    if (vesk::cpuUsage(*t, *t) != 0) std::abort();  // counters that did not move
  }
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t eol = input.find('\n');
  std::string_view first = input.substr(0, eol);
  std::string_view rest = eol == std::string_view::npos ? std::string_view{} : input.substr(eol + 1);
  std::string_view second = rest.substr(0, rest.find('\n'));

  auto a = parseChecked(first);
  auto b = parseChecked(second);
  (void)parseChecked(input);  // line feeds count as white space
  if (a && b) {
    checkUsage(*a, *b);
    checkUsage(*b, *a);
    auto usages = vesk::cpuUsages({*a}, {*b});
    if (!usages || usages->size() != 1) std::abort();
  }
  return 0;
}
