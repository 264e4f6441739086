#pragma once
// Running an external program without a shell, with a time limit: the child's standard output and
// standard error are captured together, its standard input is /dev/null, it starts with default
// signal handling and an empty signal mask (whatever the caller's threads have blocked), in a
// process group of its own so that a time-out ends it together with whatever it started.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "infrastructure/base/error.h"

namespace talvex::infrastructure::base {

struct CommandLimits {
  std::chrono::milliseconds timeout{30000};  // the child's whole run, then it is killed
  std::size_t max_output = 16 * 1024 * 1024;  // bytes of output accepted
};

struct CommandResult {
  std::string output;  // what the child wrote before it ended (or was ended)
  Status status;       // "exit status N", "signal: …", "command timed out", "command output too large", …
};

// Runs argv[0] (a path; no PATH look-up) with the arguments argv[1..].
CommandResult RunProgram(const std::vector<std::string>& argv, CommandLimits limits = {});

}  // namespace talvex::infrastructure::base
