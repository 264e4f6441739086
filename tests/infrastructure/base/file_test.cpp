/*
 * Checks atomic file writes, error wrapping and the prefixing of system paths. The file tests work
 * in temporary directories of their own, while the path test changes an environment variable of
 * the whole process and unsets it at the end.
 */
#include "infrastructure/base/file.h"
#include "infrastructure/base/sysroot.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace base = talvex::infrastructure::base;

TEST(WriteFileAtomic, ReplacesContentWithModeAndLeavesNoTemporary) {
  talvex::test::TempDir dir;
  auto path = dir.path() / "state.json";
  ASSERT_TRUE(base::WriteFileAtomic(path, "old", 0600));
  ASSERT_TRUE(base::WriteFileAtomic(path, "new content", 0644));
  EXPECT_EQ(*base::ReadFile(path), "new content");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries. The second write's 0644 must
  // replace the first one's 0600.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(WriteFileAtomic, MissingDirectoryIsAnErrorWithErrno) {
  talvex::test::TempDir dir;
  auto r = base::WriteFileAtomic(dir.path() / "no" / "such", "x", 0644);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsErrno(ENOENT));
}

TEST(Error, WrapKeepsCauseAndDetail) {
  struct Tag {
    int n;
  };
  auto inner = base::Error::WithDetail("not found", Tag{7});
  auto outer = inner.Wrap("load").Wrap("sync");
  // Each Wrap puts its word in front, so the last wrap reads first.
  EXPECT_EQ(outer.Text(), "sync: load: not found");
  ASSERT_NE(outer.Find<Tag>(), nullptr);
  EXPECT_EQ(outer.Find<Tag>()->n, 7);
  EXPECT_EQ(outer.Root().Text(), "not found");
}

TEST(SysPath, FollowsTheRootPrefix) {
  ::unsetenv("TALVEX_SYSROOT");
  EXPECT_EQ(base::SysPath("/etc/environment"), "/etc/environment");
  ::setenv("TALVEX_SYSROOT", "/tmp/root/", 1);
  // The slash that ends the prefix and the one that starts the path become one.
  EXPECT_EQ(base::SysPath("/etc/environment"), "/tmp/root/etc/environment");
  ::setenv("TALVEX_SYSROOT", "", 1);
  EXPECT_EQ(base::SysPath("/sys/class"), "/sys/class");
  ::unsetenv("TALVEX_SYSROOT");
}
