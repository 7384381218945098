#pragma once
// The mount table (HOST_PROC/1/mountinfo or mounts) and the block-device
// filesystem types of HOST_PROC/filesystems.

#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"

namespace vesk {

struct MountEntry {
  std::string Device;      // the mount source, rewritten for mapper and /dev/root names
  std::string MountPoint;  // unescaped
  std::string FsType;
  std::string DeviceNumber;  // "major:minor"; empty from the older mounts format
  // The directory's own bytes, escapes decoded and nothing replaced: what
  // statfs is asked about. MountPoint is its text for the report.
  std::string MountPath;
};

// The field as the body of a C-style double-quoted literal (the kernel writes
// blank, tab, line feed and backslash as \040 \011 \012 \134). Ill-formed UTF-8
// outside escapes becomes U+FFFD per byte; a field that does not decode is
// returned as it is.
std::string unescapeMountPoint(std::string_view field);

// The same decoding with every byte outside escapes kept as it is: a Latin-1
// directory name arrives raw, since the kernel escapes only the four above.
std::string mountPointPath(std::string_view field);

// Types that need a block device, plus "zfs" when listed as nodev.
std::vector<std::string> parseFilesystemTypes(std::string_view text);
Expected<std::vector<std::string>> readFilesystemTypes();

// Mountinfo lines whose source is not "none" and whose type is in `fsTypes`,
// devices as listed. A line without exactly one " - " fails the whole table;
// `path` names the file in the error. Lines too short to hold the fields are
// skipped.
Expected<std::vector<MountEntry>> parseMountInfo(std::string_view text, std::string_view path,
                                                 const std::vector<std::string>& fsTypes);
// The same filter over the older mounts format.
std::vector<MountEntry> parseMounts(std::string_view text, const std::vector<std::string>& fsTypes);

// Physical filesystems in mount-table order, read from process 1's table (or
// the directory of HOST_PROC_MOUNTINFO), falling back to the agent's own, with
// "/dev/mapper/" and "/dev/root" devices rewritten to the real device.
Expected<std::vector<MountEntry>> listPartitions();

}  // namespace vesk
