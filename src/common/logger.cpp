/*
 * Builds each log line as the local time, a space and the escaped message ending in one line feed.
 * The whole line is then written with a single writeAll while a process-wide mutex is held.
 */
#include "common/logger.hpp"

#include "common/file_reader.hpp"

#include <unistd.h>
#include <cerrno>
#include <ctime>
#include <mutex>

namespace vesk {
namespace {

// A function-local static is built on its first call, so logging during static initialisation
// still finds the mutex.
std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::string escapeLogMessage(std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(message.size() + 1);
  std::size_t end = message.size();
  // Only one trailing line feed is dropped. "a\n\n" becomes "a\x0a" plus the line's own line feed.
  if (end > 0 && message[end - 1] == '\n') --end;
  for (std::size_t i = 0; i < end; ++i) {
    auto c = static_cast<unsigned char>(message[i]);
    // Tab and bytes from 0x80 up pass unchanged, so UTF-8 text stays readable.
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('\n');
  return out;
}

std::string formatLogTime(long long epochSeconds) {
  std::time_t t = static_cast<std::time_t>(epochSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

void logLine(std::string_view message) {
  std::string line = formatLogTime(static_cast<long long>(std::time(nullptr)));
  line.push_back(' ');
  line += escapeLogMessage(message);
  // The lock covers only the write; formatting happens before it, outside the lock.
  std::lock_guard<std::mutex> lock(logMutex());
  // A closed or broken standard error loses the line, nothing more.
  (void)writeAll(STDERR_FILENO, line);
}

}  // namespace vesk
