#include "common/file_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace vesk {
namespace {

// Sizes around the reader's growth steps, a reused buffer that held more,
// and the early stop.
TEST(ReadFileAt, ReadsWholeFilesIntoAReusedBuffer) {
  test::TempDir tmp("vesk-reader");
  const std::string dir = tmp.str();
  std::string buffer(300000, 'x');
  for (std::size_t size : {0u, 1u, 1023u, 4096u, 65536u, 65537u, 200001u}) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 26);
    test::writeFile(dir + "/f", content);
    ASSERT_TRUE(readFileAt(AT_FDCWD, (dir + "/f").c_str(), buffer)) << size;
    EXPECT_TRUE(buffer == content) << size << " read as " << buffer.size();
    ASSERT_TRUE(readFileAt(AT_FDCWD, (dir + "/f").c_str(), buffer, 70000)) << size;
    EXPECT_TRUE(buffer == content.substr(0, 70000)) << size << " capped, read as " << buffer.size();
  }
  auto missing = readFileAt(AT_FDCWD, (dir + "/none").c_str(), buffer);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Errnum, ENOENT);
}

// A scratch directory removed on every path.
class FileReaderDir : public ::testing::Test {
 protected:
  std::string write(const std::string& content) {
    std::string path = dir_ + "/f";
    test::writeFile(path, content);
    return path;
  }
  test::TempDir tmp_{"vesk-lines"};
  std::string dir_ = tmp_.str();
};

// Line feeds on and across piece boundaries, a line longer than a piece, empty
// lines, and the last line without a line feed.
TEST_F(FileReaderDir, ForEachLineSplitsAcrossPieces) {
  const std::string longLine(100, 'x');
  struct Case {
    std::string content;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\nb", {"a", "", "b"}},
      {"abcdefg\nhi", {"abcdefg", "hi"}},      // feed right after a piece of 8
      {"abcdefgh\nij\n", {"abcdefgh", "ij"}},  // feed starts the next piece
      {longLine + "\n" + longLine, {longLine, longLine}},
  };
  std::string buffer;
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    auto read = forEachLine(
        write(c.content), buffer, [&](std::string_view line) { seen.emplace_back(line); }, 8);
    ASSERT_TRUE(read) << c.content;
    EXPECT_EQ(seen, c.lines) << c.content;
  }

  std::vector<std::string> seen;
  auto stopped = forEachLine(write("a\nb\nc"), buffer, [&](std::string_view line) {
    seen.emplace_back(line);
    return line != "b";
  });
  ASSERT_TRUE(stopped);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));

  auto missing = forEachLine(dir_ + "/none", buffer, [](std::string_view) {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Kind, ErrorKind::Open);
  EXPECT_EQ(missing.error().Message, "open " + dir_ + "/none: No such file or directory");
}

TEST_F(FileReaderDir, ReadFirstLineStopsAtTheFirstFeed) {
  const std::string longLine(1500, 'y');  // beyond one read of the reader
  struct Case {
    std::string content;
    std::string line;
  } cases[] = {{"", ""}, {"cpu 1 2\ncpu0 1", "cpu 1 2"}, {"no feed", "no feed"}, {longLine + "\nz", longLine}};
  for (const auto& c : cases) {
    auto line = readFirstLine(write(c.content));
    ASSERT_TRUE(line) << c.content;
    EXPECT_EQ(*line, c.line);
  }
  auto missing = readFirstLine(dir_ + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Errnum, ENOENT);
}

}  // namespace
}  // namespace vesk
