#pragma once
// The external commands of the hardware readers run through "/bin/sh -c" so that the usual PATH
// lookup applies (tests put stand-in scripts first on PATH).
#include <chrono>
#include <string>
#include <string_view>

#include "infrastructure/base/command.h"
#include "infrastructure/base/error.h"

namespace talvex::hardware::utils {

// The child's whole run (30 s, then it is killed) and the bytes of output accepted.
using CommandLimits = infrastructure::base::CommandLimits;

// Runs "/bin/sh -c command" with standard output and standard error captured together. A non-zero
// exit status ("exit status N"), a signal, a time-out or oversized output is a failure.
infrastructure::base::Result<std::string> RunCommand(std::string_view command, CommandLimits limits = {});

// One shell word that stands for exactly the given text: single-quoted, with embedded single
// quotes written as '\''. Values read from the system go through this before they reach a
// command line.
std::string ShellQuote(std::string_view text);

}  // namespace talvex::hardware::utils
