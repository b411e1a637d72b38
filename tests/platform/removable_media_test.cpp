#include "platform/removable_media.hpp"

#include <gtest/gtest.h>

#include "platform/system_root.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::platform {
namespace {

TEST(RemovableMedia, MountsOfRemovableDisksAndTheirPartitions) {
  test::TempSystemRoot root;
  test::write_text_file(
      root.path() / "proc/self/mountinfo",
      "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
      "30 22 8:17 / /media/usb\\040stick rw,nosuid shared:9 - vfat /dev/sdb1 rw,fmask=0022\n"
      "31 22 179:1 / /media/card rw shared:10 - exfat /dev/mmcblk0p1 rw\n"
      "32 22 8:16 / /media/whole rw - vfat /dev/sdb rw\n"
      "33 22 0:5 / /proc rw - proc proc rw\n"
      "34 22 8:33 / /media/other rw - ext4 /dev/sdbb1 rw\n"
      "a line that is not a mount\n");
  test::write_text_file(root.path() / "sys/block/sda/removable", "0\n");
  test::write_text_file(root.path() / "sys/block/sdb/removable", "1\n");
  test::write_text_file(root.path() / "sys/block/mmcblk0/removable", "1\n");
  test::write_text_file(root.path() / "sys/block/sdbb/removable", "0\n");

  const auto volumes = list_mounted_volumes();
  ASSERT_EQ(volumes.size(), 6u);
  const std::pair<const char*, bool> expected[] = {{"/", false},           {"/media/usb stick", true},
                                                   {"/media/card", true},  {"/media/whole", true},
                                                   {"/proc", false},       {"/media/other", false}};
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    EXPECT_EQ(volumes[i].mount_point, system_path(expected[i].first)) << i;
    EXPECT_EQ(volumes[i].removable, expected[i].second) << expected[i].first;
  }
}

TEST(RemovableMedia, NothingWithoutAMountList) {
  test::TempSystemRoot root;
  EXPECT_TRUE(list_mounted_volumes().empty());
}

TEST(RemovableMedia, ADaemonHasNoPasteboard) {
  const auto pasteboard = general_pasteboard();
  EXPECT_FALSE(pasteboard.read_text());
  EXPECT_FALSE(pasteboard.replace_text("x"));
}

}  // namespace
}  // namespace tarvexo::platform
