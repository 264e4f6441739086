#pragma once
// A process-wide cache that keeps the first successful result of a reader.
#include <mutex>
#include <optional>
#include <utility>

#include "infrastructure/base/error.h"

namespace talvex::hardware::utils {

template <class T>
class FirstSuccess {
 public:
  // The kept value, or the result of read() (kept when it succeeded).
  template <class Read>
  infrastructure::base::Result<T> Get(Read&& read) {
    std::lock_guard<std::mutex> lock(mu_);
    if (value_) return *value_;
    infrastructure::base::Result<T> result = std::forward<Read>(read)();
    if (result) value_ = *result;
    return result;
  }

 private:
  std::mutex mu_;
  std::optional<T> value_;
};

}  // namespace talvex::hardware::utils
