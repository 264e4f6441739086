// Placeholder so that the tree builds before the logger lands; replaced by the real logger.
#include "infrastructure/log/log.h"

#include <cstdio>
#include <cstdlib>

namespace talvex::infrastructure::log {
bool Enabled(Level) { return true; }
void Write(Level, const char* file, int line, std::string_view message) {
  std::fprintf(stdout, "%s:%d\t%.*s\n", file, line, static_cast<int>(message.size()), message.data());
}
void FatalExit() {
  std::fflush(stdout);
  std::exit(1);
}
}  // namespace talvex::infrastructure::log
