/*
 * Passes command lines to the shell through RunProgram; a failed status becomes the error, and the
 * output collected with it is dropped.
 */
#include "hardware/utils/command.h"

#include <utility>

namespace talvex::hardware::utils {

infrastructure::base::Result<std::string> RunCommand(std::string_view command, CommandLimits limits) {
  if (command.find('\0') != std::string_view::npos) return infrastructure::base::Fail("command text holds a NUL byte");
  auto run = infrastructure::base::RunProgram({"/bin/sh", "-c", std::string(command)}, limits);
  if (!run.status) return tl::unexpected(std::move(run.status.error()));
  return std::move(run.output);
}

std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quoted part, adds an escaped quote and reopens: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace talvex::hardware::utils
