/*
 * Builds the one status line for a cycle: a delivered report shows its size, send time, connection
 * count and trial state, and a failed one shows its reason and how many failures came in a row.
 * The text is escaped into one line, and the source length is cut until the escaped form fits
 * kStatusTextBytes.
 */
#include "agent/service_status.hpp"

#include <algorithm>
#include <cstdio>

#include "common/utf8.hpp"

namespace vesk {

namespace {

std::string sizeText(std::uint64_t bytes) {
  char buf[32];
  // Decimal units: 999 stays "999 bytes", 1500 gives "1.5 kB", 4,700,000 gives "4.7 MB".
  if (bytes >= 1000 * 1000) {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1e6);
  } else if (bytes >= 1000) {
    std::snprintf(buf, sizeof buf, "%.1f kB", static_cast<double>(bytes) / 1e3);
  } else {
    std::snprintf(buf, sizeof buf, "%llu bytes", static_cast<unsigned long long>(bytes));
  }
  return buf;
}

std::string secondsText(std::chrono::milliseconds time) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f s", static_cast<double>(time.count()) / 1000.0);
  return buf;
}

// A Trial value outside the three named cases falls back to the bare version.
std::string trialText(const CycleStatus& status) {
  switch (status.Trial) {
    case TrialState::Kept:
      return status.Version + " kept";
    case TrialState::AwaitingCheck:
      return status.Version + " on trial until its first check";
    case TrialState::AwaitingReport:
      return status.Version + " on trial until its first delivered report";
  }
  return status.Version;
}

}  // namespace

std::string groupedNumber(std::uint64_t value) {
  std::string digits = std::to_string(value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit that has a multiple of three digits after it: "40001" gets
    // one before index 2, giving "40,001".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string serviceStatusText(const CycleStatus& status) {
  std::string text = "report " + status.LocalTime;
  if (status.Delivered) {
    text += " delivered, " + sizeText(status.DocumentBytes) + ", " + secondsText(status.SendTime) + "; ";
    text += status.Connections ? groupedNumber(*status.Connections) + " connections" : "no connection list";
    text += "; " + trialText(status);
  } else {
    text += " failed";
    // A single failure shows no count.
    if (status.FailuresInARow > 1) text += " (" + groupedNumber(status.FailuresInARow) + " in a row)";
    text += ": " + status.Failure;
  }
  // One line of text whatever a reason holds (the service manager splits
  // its messages at line feeds), cut so that the escaped form fits.
  std::size_t source = kStatusTextBytes;
  std::string line = escapedText(text, source);
  while (line.size() > kStatusTextBytes && source > 0) {
    // An escape takes four bytes for one: a quarter of the excess, at least.
    source -= std::min(source, std::max<std::size_t>(1, (line.size() - kStatusTextBytes + 3) / 4));
    line = escapedText(text, source);
  }
  return line;
}

}  // namespace vesk
