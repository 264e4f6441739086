/*
 * Checks the support code that other tests can build on: private buses and a keyring, running a
 * program as another user, and finding sanitizer reports in program output. The first test watches
 * a bus process end with its scope. The second runs shell commands under the session user's ids
 * and compares what they may touch. The last one works on strings.
 */
#include <gtest/gtest.h>

#include "support/bus.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/user.h"

using talvex::test::TestBus;
using talvex::test::TestKeyring;

TEST(Harness, BusesAndKeyringStartAndStop) {
  // Declared outside the block so that the process can still be looked up after the bus is
  // destroyed.
  pid_t bus_pid = 0;
  {
    TestBus session(TestBus::Kind::Session);
    TestBus system(TestBus::Kind::System);
    bus_pid = session.pid();
    EXPECT_NE(session.address(), system.address());
    // Declared after the session bus it uses, so it is destroyed before that bus.
    TestKeyring keyring(session);
    EXPECT_TRUE(session.HasOwner("org.freedesktop.secrets"));
    EXPECT_FALSE(system.HasOwner("org.freedesktop.secrets"));
  }
  // Signal 0 sends nothing and only tests whether the process exists. An exited child that nobody
  // waited for would still be found, so the bus must have been reaped too.
  EXPECT_NE(::kill(bus_pid, 0), 0);
}

namespace talvex::test {
namespace {

TEST(Harness, ChildRunsAsTheTestUserWithOnlyItsGroup) {
  auto user = SessionUser();
  if (!user) GTEST_SKIP() << "no account \"" << SessionUserName() << "\" (scripts/check creates it)";
  auto ids = RunAs(user->ids, {"/bin/sh", "-c", "id -u; id -g; id -G"});
  ASSERT_EQ(ids.status, 0) << ids.output;
  const std::string gid = std::to_string(user->ids.gid);
  // The last line is the full group list. A single gid there shows that the child kept none of the
  // caller's other groups.
  EXPECT_EQ(ids.output, std::to_string(user->ids.uid) + "\n" + gid + "\n" + gid + "\n");

  // What it is given it may use; what root keeps to itself it may not.
  TempDir dir;
  auto mine = dir.Write("mine/file", "x");
  std::filesystem::permissions(dir.path(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
  user->Own(dir.path() / "mine");
  auto theirs = dir.Write("theirs", "y");
  std::filesystem::permissions(theirs, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // With sh -c, the first argument after the script becomes $0, so the path needs no quoting
  // inside the script.
  EXPECT_EQ(RunAs(user->ids, {"/bin/sh", "-c", "echo z >> \"$0\"", mine.string()}).status, 0);
  EXPECT_EQ(Slurp(mine), "xz\n");
  // A process without root rights cannot switch to another user, so the refusal can be seen only
  // when the test runs as root.
  if (getuid() == 0) {
    EXPECT_NE(RunAs(user->ids, {"/bin/cat", theirs.string()}).status, 0);
  }
}

// A report starts at the beginning of the line with the marker and runs to the end of the output.
// The banner of equals signs before it is left out.
TEST(Harness, SanitizerReportsAreFoundInAProgramsOutput) {
  struct Case {
    std::string output;
    std::string report;  // "" = none
  };
  const Case cases[] = {
      {"", ""},
      {"ordinary log line\nruntime error without the colon form\n", ""},
      {"line\n==12==ERROR: AddressSanitizer: heap-use-after-free on address\n#0 ...\n",
       "==12==ERROR: AddressSanitizer: heap-use-after-free on address\n#0 ...\n"},
      {"a\n=================================================================\n==7==ERROR: LeakSanitizer: detected memory leaks\n",
       "==7==ERROR: LeakSanitizer: detected memory leaks\n"},
      {"WARNING: ThreadSanitizer: data race (pid=3)\n", "WARNING: ThreadSanitizer: data race (pid=3)\n"},
      {"x\nsrc/a.cpp:10:5: runtime error: signed integer overflow\n",
       "src/a.cpp:10:5: runtime error: signed integer overflow\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizerReport(c.output), c.report) << c.output;
}

}  // namespace
}  // namespace talvex::test
