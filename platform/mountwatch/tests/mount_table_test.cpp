// Reading mountinfo, what changed between two readings, and where a mount's
// content comes from.
#include "mountwatch/mount_table.h"

#include <gtest/gtest.h>

using namespace vorn::mounts;

namespace {

const char kTable[] =
    "22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
    "25 22 0:21 / /proc rw,nosuid - proc proc rw\n"
    // optional fields of any number, and escaped blanks in paths
    "40 22 7:3 / /srv/my\\040site rw shared:7 master:2 - ext4 /dev/loop3 rw\n"
    // a bind of a directory of the root file system
    "41 40 254:0 /tmp/x /srv/my\\040site/www rw - ext4 /dev/vda rw\n"
    "not a mount line\n"
    "42 22 0:50 relative /bad rw - tmpfs tmpfs rw\n"
    "43 22 0:51 / /torn rw - tmpfs";

TEST(MountTable, ParsesLinesItCanReadAndSkipsTheRest) {
  const auto t = parse_mountinfo(kTable);
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[2].id, 40u);
  EXPECT_EQ(t[2].parent, 22u);
  EXPECT_EQ(t[2].device, "7:3");
  EXPECT_EQ(t[2].mount_point, "/srv/my site");
  EXPECT_EQ(t[2].fs_type, "ext4");
  EXPECT_EQ(t[2].source, "/dev/loop3");
  EXPECT_EQ(t[3].root, "/tmp/x");

  EXPECT_EQ(mount_source_text(t[3], t), "/tmp/x") << "a bind names the directory it shows";
  EXPECT_EQ(mount_source_text(t[2], t), "/dev/loop3");
  EXPECT_EQ(mount_source_text(t[1], t), "proc");
}

TEST(MountTable, ChangesAreDetachesThenAttachesAndAReusedIdIsBoth) {
  const auto before = parse_mountinfo(kTable);
  auto after = before;
  after.erase(after.begin() + 3);   // the bind taken off
  after[1].mount_point = "/proc2";  // id 25 used again for another mount
  MountEntry added = before[2];
  added.id = 77;
  added.mount_point = "/mnt";
  after.push_back(added);
  const auto d = diff_mounts(before, after);
  ASSERT_EQ(d.size(), 4u);
  EXPECT_FALSE(d[0].attached);
  EXPECT_EQ(d[0].mount.mount_point, "/proc");
  EXPECT_FALSE(d[1].attached);
  EXPECT_EQ(d[1].mount.id, 41u);
  EXPECT_TRUE(d[2].attached);
  EXPECT_EQ(d[2].mount.mount_point, "/proc2");
  EXPECT_TRUE(d[3].attached);
  EXPECT_EQ(d[3].mount.id, 77u);
  EXPECT_TRUE(diff_mounts(before, before).empty());
}

TEST(MountTable, PathAtOrUnder) {
  struct Case {
    const char *path, *dir;
    bool under;
  } cases[] = {{"/srv/www", "/srv/www", true},   {"/srv/www/a", "/srv/www", true},
               {"/srv/wwwx", "/srv/www", false}, {"/srv", "/srv/www", false},
               {"/srv/www", "/", true},          {"", "/", false}};
  for (const auto& c : cases) EXPECT_EQ(path_at_or_under(c.path, c.dir), c.under) << c.path << " " << c.dir;
}

}  // namespace
