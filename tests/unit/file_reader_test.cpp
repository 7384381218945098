#include "common/file_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vesk {
namespace {

// Sizes around the reader's growth steps, a reused buffer that held more,
// and the early stop.
TEST(ReadFileAt, ReadsWholeFilesIntoAReusedBuffer) {
  char tmpl[] = "/tmp/vesk-reader-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::string buffer(300000, 'x');
  for (std::size_t size : {0u, 1u, 1023u, 4096u, 65536u, 65537u, 200001u}) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 26);
    std::ofstream(dir + "/f", std::ios::binary | std::ios::trunc).write(content.data(), static_cast<std::streamsize>(size));
    ASSERT_TRUE(readFileAt(AT_FDCWD, (dir + "/f").c_str(), buffer)) << size;
    EXPECT_TRUE(buffer == content) << size << " read as " << buffer.size();
    ASSERT_TRUE(readFileAt(AT_FDCWD, (dir + "/f").c_str(), buffer, 70000)) << size;
    EXPECT_TRUE(buffer == content.substr(0, 70000)) << size << " capped, read as " << buffer.size();
  }
  auto missing = readFileAt(AT_FDCWD, (dir + "/none").c_str(), buffer);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().errnum, ENOENT);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vesk
