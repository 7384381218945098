/*
 * Tests the logger's three pieces: escapeLogMessage, formatLogTime and logLine. logLine is checked
 * by pointing descriptor 2 at a pipe and reading what arrives. The threaded test checks that lines
 * larger than PIPE_BUF, written from eight threads at once, each arrive whole and exactly once.
 */
#include "common/logger.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vesk {
namespace {

// Every control byte except tab becomes \xNN, including DEL and any line feed inside the message,
// so a message cannot start a forged line. One trailing line feed is dropped and exactly one is
// appended, and bytes at or above 0x80 pass through unchanged.
TEST(Logger, EscapesControlBytesAndEndsWithOneLineFeed) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain\n"},
      {"ends\n", "ends\n"},
      {"two\n\n", "two\\x0a\n"},
      {"forged\n2026/01/01 00:00:00 fake", "forged\\x0a2026/01/01 00:00:00 fake\n"},
      {"cr\rtab\tdel\x7f", "cr\\x0dtab\tdel\\x7f\n"},
      {std::string("nul\0x", 5), "nul\\x00x\n"},
      {"\x1b[31mred", "\\x1b[31mred\n"},
      {"utf8 🚀 ⚠️ kept", "utf8 🚀 ⚠️ kept\n"},
      {"", "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeLogMessage(c.in), c.out) << c.in;
}

TEST(Logger, TimeIsLocalWithFixedWidthFields) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // tzset must follow each setenv for the new zone to apply. TZ is unset at the end so later tests
  // see the default zone again.
  EXPECT_EQ(formatLogTime(1734183000), "2024/12/14 13:30:00");
  EXPECT_EQ(formatLogTime(0), "1970/01/01 00:00:00");
  ::setenv("TZ", "UTC-2", 1);  // POSIX sign: two hours east
  ::tzset();
  EXPECT_EQ(formatLogTime(1734183000), "2024/12/14 15:30:00");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(Logger, WritesOneWholeLineToStandardError) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // Descriptor 2 is saved and restored around the single call, so gtest's own output still reaches
  // the terminal afterwards.
  int saved = ::dup(2);
  ::dup2(pipeFds[1], 2);
  logLine("hello\nworld");
  ::dup2(saved, 2);
  ::close(saved);
  ::close(pipeFds[1]);
  char buf[256];
  // One read is enough because this line is far shorter than the pipe's buffer.
  ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
  ::close(pipeFds[0]);
  ASSERT_GT(n, 0);
  std::string line(buf, static_cast<std::size_t>(n));
  // "YYYY/MM/DD HH:MM:SS " then the escaped message and one line feed.
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  ASSERT_GT(line.size(), shape.size());
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd') {
      EXPECT_TRUE(line[i] >= '0' && line[i] <= '9') << line;
    } else {
      EXPECT_EQ(line[i], shape[i]) << line;
    }
  }
  EXPECT_EQ(line.substr(shape.size()), "hello\\x0aworld\n");
}

// Lines longer than a pipe takes in one piece, from many threads at once:
// each arrives whole, never cut by another thread's line.
TEST(Logger, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 40;
  // Each line is three times PIPE_BUF, so a single pipe write would not be atomic and wholeness
  // has to come from logLine itself.
  constexpr std::size_t kLength = 3 * PIPE_BUF;
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  std::string received;
  // The reader drains the pipe concurrently; without it, the writers would block once the pipe
  // filled. It stops at end of file, which only comes after both the pipe's write end and the
  // restored descriptor 2 are closed.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<std::size_t>(n));
  });
  int saved = ::dup(2);
  ::dup2(pipeFds[1], 2);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int l = 0; l < kLines; ++l) {
        // Appended piece by piece: GCC 12 warns falsely on "T" + std::to_string(t).
        std::string message = "T";
        message += std::to_string(t);
        message += "-L";
        message += std::to_string(l);
        message += '-';
        message.append(kLength, static_cast<char>('a' + t));
        logLine(message);
      }
    });
  }
  for (auto& w : writers) w.join();
  ::dup2(saved, 2);
  ::close(saved);
  ::close(pipeFds[1]);
  reader.join();
  ::close(pipeFds[0]);

  std::set<std::string> seen;
  std::size_t start = 0;
  for (std::size_t end; (end = received.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string_view line(received.data() + start, end - start);
    // "YYYY/MM/DD HH:MM:SS T<t>-L<l>-" and the thread's own letter only.
    ASSERT_GT(line.size(), 20u);
    std::string_view message = line.substr(20);
    auto dash = message.find('-', message.find('-') + 1);
    ASSERT_NE(dash, std::string_view::npos) << message.substr(0, 40);
    // The digit after 'T' names the thread and picks its fill letter, which relies on kThreads
    // staying at ten or fewer.
    const char letter = static_cast<char>('a' + (message[1] - '0'));
    ASSERT_TRUE(message.substr(dash + 1) == std::string(kLength, letter))
        << "line " << message.substr(0, dash + 1) << " was cut";
    // The "T<t>-L<l>" prefix goes into a set, so a missing or duplicated line shows up in the
    // final count.
    seen.insert(std::string(message.substr(0, dash)));
  }
  // No bytes may trail the last line feed.
  EXPECT_EQ(start, received.size());
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace vesk
