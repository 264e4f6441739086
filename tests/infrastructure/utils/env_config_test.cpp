/*
 * Checks where GetEnvConfig takes a setting from: first etc/environment below the directory named
 * by TALVEX_SYSROOT, then the process environment, then the caller's default. A single table
 * drives the test, and each case prepares its own file and variable before the one call it checks.
 * The environment belongs to the whole process, so what a case sets stays until the next one
 * overwrites or removes it.
 */
#include "infrastructure/utils/env_config.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace utils = talvex::infrastructure::utils;

namespace {

// The name is also written out in the file texts of the table, so both have to change together.
constexpr const char* kKey = "TALVEX_SYNC_SERVER_API";
constexpr const char* kDefault = "https://default/api/v1";

struct Case {
  const char* name;
  std::optional<std::string> file;  // /etc/environment; nullopt = no file
  std::optional<std::string> env;   // process environment; nullopt = unset
  std::string want;
};

TEST(GetEnvConfig, ResolvesFileThenEnvironmentThenDefault) {
  const Case cases[] = {
      {"blanks around =", "TALVEX_SYNC_SERVER_API =  https://a/api  \n", std::nullopt, "https://a/api"},
      {"line trimmed, CRLF", "   TALVEX_SYNC_SERVER_API=https://t\r\n", std::nullopt, "https://t"},
      {"value with = skipped, later line used",
       "TALVEX_SYNC_SERVER_API=https://a/?x=1\nTALVEX_SYNC_SERVER_API=https://b\n", std::nullopt, "https://b"},
      {"longer key matches by prefix", "TALVEX_SYNC_SERVER_API_OLD=https://old\nTALVEX_SYNC_SERVER_API=https://new\n",
       std::nullopt, "https://old"},
      {"quotes kept", "TALVEX_SYNC_SERVER_API=\"https://q\"\n", std::nullopt, "\"https://q\""},
      {"empty value falls to environment", "TALVEX_SYNC_SERVER_API=\n", "https://env", "https://env"},
      {"empty value falls to default", "TALVEX_SYNC_SERVER_API=   \n", std::nullopt, kDefault},
      {"first two-part line ends the search even when empty",
       "TALVEX_SYNC_SERVER_API=\nTALVEX_SYNC_SERVER_API=https://later\n", std::nullopt, kDefault},
      {"line without = skipped", "TALVEX_SYNC_SERVER_API\nTALVEX_SYNC_SERVER_API=https://c\n", std::nullopt,
       "https://c"},
      {"comment and export do not match", "#TALVEX_SYNC_SERVER_API=https://x\nexport TALVEX_SYNC_SERVER_API=https://y\n",
       std::nullopt, kDefault},
      {"other keys ignored", "PATH=/usr/bin\nOPENAPI_QVS_API=https://o\n", "https://env", "https://env"},
      {"file beats environment", "TALVEX_SYNC_SERVER_API=https://file\n", "https://env", "https://file"},
      {"missing file, environment", std::nullopt, "https://env", "https://env"},
      {"missing file, empty environment", std::nullopt, "", kDefault},
      {"missing file, nothing", std::nullopt, std::nullopt, kDefault},
  };
  for (const auto& c : cases) {
    talvex::test::TempDir root;
    ::setenv("TALVEX_SYSROOT", root.path().c_str(), 1);
    if (c.file) root.Write("etc/environment", *c.file);
    if (c.env) {
      ::setenv(kKey, c.env->c_str(), 1);
    } else {
      ::unsetenv(kKey);
    }
    EXPECT_EQ(utils::GetEnvConfig(kKey, kDefault), c.want) << c.name;
  }
}

}  // namespace
