/*
 * Tests the mount table code on text: unescapeMountPoint, mountPointPath, parseFilesystemTypes,
 * parseMountInfo and parseMounts. It also tests listPartitions on fixture trees located through
 * HOST_PROC, HOST_SYS, HOST_DEV and HOST_PROC_MOUNTINFO. summary reduces each entry to device,
 * mount point and type, so results compare as plain lists. The cases fix how escapes decode, which
 * lines are skipped and which fail the whole table, and where the table is read from.
 */
#include "host/mounts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/host_root_env.hpp"

namespace vesk {
namespace {

// Root of the disk fixtures; each test picks a tree under it.
const std::string kDisk = std::string(VESK_FIXTURES_DIR) + "/disk";

using MountList = std::vector<std::vector<std::string>>;  // device, mount point, type

// Keeps only the three compared fields, in entry order.
MountList summary(const std::vector<MountEntry>& entries) {
  MountList out;
  for (const auto& e : entries) out.push_back({e.Device, e.MountPoint, e.FsType});
  return out;
}

TEST(UnescapeMountPoint, DecodesAsAQuotedLiteralBody) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"/mnt/my\\040disk", "/mnt/my disk"},
      {"/a\\011b\\012c\\134d", "/a\tb\nc\\d"},
      {"\\101\\377", std::string("A\xFF")},
      {"\\x41\\x4a\\xFF", std::string("AJ\xFF")},
      {"\\u00e9\\U0001F600", "\xC3\xA9\xF0\x9F\x98\x80"},
      {"\\a\\b\\f\\n\\r\\t\\v\\\\\\\"", "\a\b\f\n\r\t\v\\\""},
      {"/caf\xC3\xA9", "/caf\xC3\xA9"},
      // Ill-formed UTF-8: one replacement per byte.
      {std::string("/a\xFF") + "b", "/a" + fffd + "b"},
      {"\xE2\x82", fffd + fffd},
      {"\xED\xA0\x80", fffd + fffd + fffd},
      {"\xC0\x80", fffd + fffd},
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"\xFF\\040", fffd + " "},
      {"", ""},
      // Does not decode: the field stays as it is, bytes included.
      {"\\400", "\\400"},
      {"\\04", "\\04"},
      {"\\048", "\\048"},
      {"\\x4", "\\x4"},
      {"\\x4g", "\\x4g"},
      {"\\u12", "\\u12"},
      {"\\ud800", "\\ud800"},
      {"\\U00110000", "\\U00110000"},
      {"a\"b", "a\"b"},
      {"\\'", "\\'"},
      {"\\q", "\\q"},
      {"/mnt/end\\", "/mnt/end\\"},
      {"\xFF\\q", "\xFF\\q"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(unescapeMountPoint(in), out) << in;
}

// What statfs is asked about: the directory's own bytes, never a replacement.
TEST(MountPointPath, DecodesEscapesAndKeepsEveryOtherByte) {
  // Escape bytes and raw bytes are joined without any UTF-8 check, so an octal escape and a raw
  // byte can together form one character. A field with an undecodable escape still comes back as
  // given.
  const std::pair<std::string, std::string> cases[] = {
      {"/caf\xE9", "/caf\xE9"},
      {"/mnt/my\\040disk\xFF", "/mnt/my disk\xFF"},
      {"\\303\xA9", "\xC3\xA9"},
      {"\xFF\\q", "\xFF\\q"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(mountPointPath(in), out) << in;
}

TEST(FilesystemTypes, KeepsBlockDeviceTypesAndNodevZfs) {
  // Kept are entries with no nodev mark and nodev entries of exactly zfs, with the leading tab and
  // the surrounding blanks and CR around a bare name trimmed. Dropped are other nodev types, a zfs
  // entry with an extra field or a trailing blank, and "nodevzfs" without a tab. The last line
  // needs no newline.
  const char* text = "nodev\tsysfs\n\text4\nnodev\tzfs\nnodev\tzfs\textra\nnodev\tzfs \n  xfs  \r\nnodevzfs\n\tbtrfs";
  EXPECT_EQ(parseFilesystemTypes(text), (std::vector<std::string>{"ext4", "zfs", "xfs", "btrfs"}));
}

// Only these types pass the filter in the parse tests.
const std::vector<std::string> kTypes = {"ext4", "xfs"};

// An empty line, a second " - " separator or a missing separator fails the whole table. The
// message names the file and quotes the line followed by one space.
TEST(ParseMountInfo, OneBadSeparatorFailsTheWholeTable) {
  const char* good = "27 1 8:1 / / rw - ext4 /dev/sda1 rw\n";
  const char* bad[] = {
      "",
      "28 27 8:2 / /a rw - ext4 /dev/sda2 rw - x",
      "28 27 8:2 / /a rw ext4 /dev/sda2 rw",
  };
  for (const char* line : bad) {
    auto r = parseMountInfo(std::string(good) + line + "\n" + good, "/p/1/mountinfo", kTypes);
    ASSERT_FALSE(r) << line;
    EXPECT_EQ(r.error().Message, std::string("found invalid mountinfo line in file /p/1/mountinfo: ") + line + " ");
  }
}

// Fewer than six fields before the separator, or fewer than three after it, makes the line skipped
// rather than an error, unlike the empty line above. parseMounts likewise skips a three-field line
// and an empty line.
TEST(ParseMountInfo, SkipsLinesTooShortForTheirFields) {
  const char* shortLines[] = {
      "27 1 8:1 / /a - ext4 /dev/sda1 rw",  // five fields before the separator
      "27 1 8:1 / /a rw - ext4",            // one after it
      " - ",
  };
  for (const char* line : shortLines) {
    auto r = parseMountInfo(std::string(line) + "\n28 27 8:2 / /b rw - xfs /dev/sda2 rw", "m", kTypes);
    ASSERT_TRUE(r) << line;
    EXPECT_EQ(summary(*r), (MountList{{"/dev/sda2", "/b", "xfs"}})) << line;
  }
  EXPECT_EQ(summary(parseMounts("/dev/sda1 / ext4\n\n/dev/sda2 /b xfs rw 0 0\n", kTypes)),
            (MountList{{"/dev/sda2", "/b", "xfs"}}));
}

// Order follows the table after type filtering and device rewriting. A device mounted twice is
// listed twice, and a mapper name that resolves to nothing stays as written. dm-0 is expected as
// its canonical path.
TEST(ListPartitions, FiltersAndRewritesInTableOrder) {
  test::HostRootEnv env;
  env.set("HOST_PROC", kDisk + "/tree/proc");
  env.set("HOST_SYS", kDisk + "/tree/sys");
  env.set("HOST_DEV", kDisk + "/tree/dev");
  const std::string dm0 = std::filesystem::canonical(kDisk + "/tree/dev/dm-0").string();
  auto r = listPartitions();
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(summary(*r), (MountList{
                             {"/dev/sda1", "/", "ext4"},
                             {dm0, "/srv", "xfs"},
                             {"/dev/loop0", "/snap/core/1", "squashfs"},
                             {"tank/data", "/tank", "zfs"},
                             {"/dev/sda2", "/mnt/my disk", "ext4"},
                             {"/dev/sda1", "/home", "ext4"},
                             {"/dev/mapper/missing", "/var", "ext4"},
                             {"/dev/root", "/boot", "ext4"},
                         }));
}

// Each link resolved in turn: a relative root is not made absolute.
TEST(ListPartitions, ARelativeDeviceRootStaysRelative) {
  // relative() makes HOST_DEV relative to the working directory, and the asserts confirm that it
  // really is relative.
  const std::string dev = std::filesystem::relative(kDisk + "/tree/dev").string();
  ASSERT_FALSE(dev.empty());
  ASSERT_NE(dev.front(), '/');
  test::HostRootEnv env;
  env.set("HOST_PROC", kDisk + "/tree/proc");
  env.set("HOST_SYS", kDisk + "/tree/sys");
  env.set("HOST_DEV", dev);
  auto r = listPartitions();
  ASSERT_TRUE(r) << r.error().Message;
  ASSERT_GE(r->size(), 2u);
  EXPECT_EQ((*r)[1].MountPoint, "/srv");
  // The resolved device keeps the relative prefix instead of becoming absolute.
  EXPECT_EQ((*r)[1].Device, dev + "/dm-0");
}

// Per the case names, mountinfo is read when present, then the own table, then mounts, which is
// never rewritten. Once HOST_PROC_MOUNTINFO is set, only its directory part is used, with no
// fallback to HOST_PROC. A missing filesystems file fails the call.
TEST(ListPartitions, ReadsTheTableFromTheRightPlace) {
  struct Case {
    const char* name;
    const char* proc;       // HOST_PROC under the fixtures
    const char* mountinfo;  // HOST_PROC_MOUNTINFO under the fixtures, or ""
    bool ok;
    MountList want;
  } cases[] = {
      {"mounts when mountinfo is missing, never rewritten",
       "mounts-only/proc",
       "",
       true,
       {{"/dev/sda1", "/", "ext4"},
        {"/dev/mapper/vg-data", "/srv", "xfs"},
        {"/dev/sda2", "/mnt/my disk", "ext4"},
        {"/dev/root", "/boot", "ext4"}}},
      {"own table when process 1's is missing", "self-only/proc", "", true, {{"/dev/sda3", "/", "ext4"}}},
      {"only the directory of the variable counts",
       "moved/proc",
       "moved/table/anything",
       true,
       {{"/dev/vdb", "/", "ext4"}}},
      {"a trailing slash names the directory itself", "moved/proc", "moved/table/", true, {{"/dev/vdb", "/", "ext4"}}},
      {"no fallback from the variable's directory", "moved/proc", "moved/proc/anything", false, {}},
      {"filesystems file missing", "moved/table", "moved/table/x", false, {}},
      {"empty line", "malformed/proc", "", false, {}},
  };
  for (const auto& c : cases) {
    test::HostRootEnv env;
    env.set("HOST_PROC", kDisk + "/" + c.proc);
    env.set("HOST_SYS", kDisk + "/tree/sys");
    env.set("HOST_DEV", kDisk + "/tree/dev");
    // An empty mountinfo entry means the variable stays unset for that case.
    if (*c.mountinfo != '\0') env.set("HOST_PROC_MOUNTINFO", kDisk + "/" + c.mountinfo);
    auto r = listPartitions();
    // Success is compared for every case, and the lists only when the call succeeded.
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    if (r) {
      EXPECT_EQ(summary(*r), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace vesk
