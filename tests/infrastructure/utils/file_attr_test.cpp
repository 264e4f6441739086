/*
 * Runs ModifyFileAttr with small shell scripts in place of chattr and checks which programs it
 * calls, in what order, and what it logs. The scripts write their calls to one file and the logger
 * writes to another, both in a directory made fresh for each case. The log set-up is shared by the
 * process, so it is replaced per case and reset at the end.
 */
#include "infrastructure/utils/file_attr.h"

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infrastructure/log/log.h"
#include "support/temp_dir.h"

namespace talvex::infrastructure::utils {
namespace {

using namespace std::chrono_literals;
using test::Slurp;
using test::TempDir;

// A stand-in for chattr: appends its arguments to calls.txt, then behaves as told.
std::string FakeChattr(const TempDir& dir, const std::string& name, const std::string& behaviour) {
  // Each call leaves one line of name and arguments, such as "first +i /f", written before the
  // behaviour runs, so a program that hangs is recorded too.
  auto path = dir.Write(name, "#!/bin/sh\necho \"" + name + " $*\" >> '" + (dir.path() / "calls.txt").string() +
                                  "'\n" + behaviour + "\n");
  ::chmod(path.c_str(), 0755);
  return path.string();
}

TEST(ModifyFileAttr, EachProgramRunsUnderTheTimeLimitAndTheNextIsTriedOnFailure) {
  EXPECT_EQ(FileAttrCommand{}.programs, (std::vector<std::string>{"/usr/bin/chattr", "/bin/chattr"}));
  EXPECT_EQ(FileAttrCommand{}.limits.timeout, 30s);

  struct Case {
    const char* name;
    std::string first;   // behaviour of the first program
    std::string calls;   // both programs' calls, in order
    std::string logged;  // part of the failure line, "" = none
  };
  // "exec" puts sleep in the shell's place, so stopping the program stops the sleep itself.
  const Case cases[] = {
      {"first succeeds", "exit 0", "first +i /f\n", ""},
      {"first fails", "echo 'Operation not supported'; exit 1", "first +i /f\nsecond +i /f\n",
       "Failed to modify file attr:+i Operation not supported\\n exit status 1"},
      {"first hangs", "exec sleep 60", "first +i /f\nsecond +i /f\n",
       "Failed to modify file attr:+i  command timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FileAttrCommand command;
    command.programs = {FakeChattr(dir, "first", c.first), FakeChattr(dir, "second", "exit 0")};
    command.limits.timeout = 300ms;
    log::Options o;
    o.file = dir.path() / "attr.log";
    o.to_stdout = false;
    o.signal_watcher = false;
    log::InitWithOptions(o);
    ModifyFileAttr("/f", "+i", command);
    EXPECT_EQ(Slurp(dir.path() / "calls.txt"), c.calls);
    const std::string logged = Slurp(o.file);
    if (c.logged.empty()) {
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    }
  }
  // Moves the logger off the file in the last case's temporary directory before later tests log.
  log::Options plain;
  plain.signal_watcher = false;
  log::InitWithOptions(plain);
}

}  // namespace
}  // namespace talvex::infrastructure::utils
