/*
 * Hands every caller the same immutable system clock, created on first use.
 */
#include "infrastructure/base/clock.h"

namespace talvex::infrastructure::base {

std::shared_ptr<const Clock> RealClock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

}  // namespace talvex::infrastructure::base
