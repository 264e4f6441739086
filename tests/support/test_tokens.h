#pragma once
// The storage clients' session stand-in, for tests and benchmarks.
#include <mutex>
#include <string>
#include <utility>

#include "infrastructure/base/error.h"
#include "infrastructure/storage/storage.h"

namespace talvex::test {

// A session stand-in: the token and user of the moment.
class TestTokens final : public infrastructure::storage::TokenSource {
 public:
  void Set(std::string token, std::string uid) {
    std::lock_guard lock(mu_);
    token_ = std::move(token);
    uid_ = std::move(uid);
  }
  infrastructure::base::Result<std::string> Token() override {
    std::lock_guard lock(mu_);
    return token_;
  }
  std::string UserID() override {
    std::lock_guard lock(mu_);
    return uid_;
  }

 private:
  std::mutex mu_;
  std::string token_;
  std::string uid_;
};

}  // namespace talvex::test
