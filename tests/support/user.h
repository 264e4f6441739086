#pragma once
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/process.h"

namespace talvex::test {

// The ordinary account the session daemon's tests run it as, the way a desktop user runs it.
// scripts/check creates it when missing; TALVEX_TEST_USER names another account.
inline constexpr char kTestAccount[] = "talvex-test";

struct TestUser {
  std::string name;
  Credentials ids;

  // Gives path, and everything below it, to the user.
  void Own(const std::filesystem::path& path) const;
  // Whether the user may run the program at path (every directory on the way searchable).
  bool CanExecute(const std::filesystem::path& path) const;
};

// The account a test runs the session daemon as: the test account while this process is root, or
// this process's own user when it is not root already. nullopt: root, and the account does not exist.
std::optional<TestUser> SessionUser();

// The account's name, for skip messages.
std::string SessionUserName();

}  // namespace talvex::test
