#pragma once
// The client's commands. Each returns what it prints: JSON for --json, text otherwise, and its
// exit code (a failure is returned as Failure instead).
#include <string>
#include <vector>

#include "cmd/talvexidctl/ctl.h"

namespace talvex::cmd::ctl {

struct Args {
  std::vector<std::string> words;  // after the command name
  int page = 1;
  int page_size = 20;
  long count = 0;  // monitor: stop after this many events (0: no limit)
};

struct Result {
  Json json = Json::object();
  std::string text;
  int exit = kOk;
};

Outcome<Result> Status(Ctl& ctl, const Args& args);
Outcome<Result> Login(Ctl& ctl, const Args& args);
Outcome<Result> Logout(Ctl& ctl, const Args& args);
Outcome<Result> Sync(Ctl& ctl, const Args& args);
Outcome<Result> Switches(Ctl& ctl, const Args& args);
Outcome<Result> Apps(Ctl& ctl, const Args& args);
Outcome<Result> Devices(Ctl& ctl, const Args& args);
Outcome<Result> Unlock(Ctl& ctl, const Args& args);
// Prints as it goes (one line, or one JSON object per line, per event).
Outcome<Result> Monitor(Ctl& ctl, const Args& args);

}  // namespace talvex::cmd::ctl
