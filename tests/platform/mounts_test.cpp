// The mount table read from given tables: mount points, the mount that holds a path and
// its type; the machine's table, and a table that cannot be read.
#include "platform/fs/mounts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "tests/support/descriptor_limit.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro::platform {
namespace {

using ::testing::ElementsAre;

constexpr std::string_view MOUNTINFO =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "40 22 0:40 / /mnt/nfs rw,relatime shared:20 - nfs4 server:/export rw\n"
    "41 22 0:41 / /mnt/nfsdata rw - ext4 /dev/sdb1 rw\n"
    "42 40 8:2 / /mnt/nfs/lokal rw - ext4 /dev/sdc1 rw\n"
    "43 22 0:43 / /home/anna/Moln\\040Enhet rw,nosuid master:3 - fuse.rclone moln: rw\n"
    "44 22 0:44 / /media/usb rw - fuseblk /dev/sdd1 rw\n"
    "45 22 0:45 / /media/usb rw - cifs //nas/dela rw\n"
    "trasig rad\n";

TEST(Mounts, TheLongestCoveringMountPointGivesTheType) {
  struct Case {
    const char* path;
    std::optional<std::string> type;
  } cases[] = {
      {"/home/anna/Dokument", "ext4"},
      {"/mnt/nfs", "nfs4"},
      {"/mnt/nfs/projekt/2024", "nfs4"},
      {"/mnt/nfsdata/x", "ext4"},    // whole components only
      {"/mnt/nfs/lokal/a", "ext4"},  // a mount inside a mount
      {"/mnt/nfs/./lokal/../b", "nfs4"},
      {"/home/anna/Moln Enhet/Dokument", "fuse.rclone"},  // "\040" is a space
      {"/media/usb/foto", "cifs"},                        // the later of two mounts on one point
      {"relativ/sökväg", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(file_system_type_in(MOUNTINFO, c.path), c.type);
  }
  EXPECT_EQ(file_system_type_in("", "/a"), std::nullopt);
}

TEST(Mounts, NetworkAndCloudTypes) {
  for (const char* type : {"nfs", "nfs4", "cifs", "smb3", "9p", "ceph", "afs", "glusterfs", "davfs",
                           "fuse.sshfs", "fuse.rclone"}) {
    EXPECT_TRUE(is_network_file_system_type(type)) << type;
  }
  for (const char* type : {"ext4", "btrfs", "tmpfs", "fuseblk", "fuse", "overlay", "nfsd", ""}) {
    EXPECT_FALSE(is_network_file_system_type(type)) << type;
  }
  testing::TempDir local;
  EXPECT_EQ(is_on_network_mount(local.path()), false);
}

// A table this process has no descriptor left to open is an error, not an empty table
// (every drive gone) nor a local folder.
TEST(Mounts, ATableThatCannotBeReadIsAnErrorNotAnEmptyTable) {
  const auto emfile = [](const auto& got) {
    return !got && got.error() == std::errc::too_many_files_open;
  };
  EXPECT_EQ(testing::exit_code_short_of_descriptors(
                0, [&] { return emfile(mount_points()) && emfile(is_on_network_mount("/")) ? 0 : 1; }),
            0);
}

TEST(Mounts, EveryMountPointUnescapedInTableOrder) {
  EXPECT_THAT(mount_points_in(MOUNTINFO),
              ElementsAre("/", "/mnt/nfs", "/mnt/nfsdata", "/mnt/nfs/lokal",
                          "/home/anna/Moln Enhet", "/media/usb", "/media/usb"));
  EXPECT_THAT(mount_points_in("trasig rad\n\n"), ::testing::IsEmpty());
  // This process has a root at least.
  const auto points = mount_points();
  ASSERT_TRUE(points.has_value());
  EXPECT_THAT(*points, ::testing::Contains(std::filesystem::path("/")));
}

}  // namespace
}  // namespace tavro::platform
