/*
 * Checks the fixed texts of the developer mode error codes, and that a code turned into a general
 * error can still be found by type after wrapping.
 */
#include "infrastructure/developermode/errcode.h"

#include <gtest/gtest.h>

namespace talvex::infrastructure::developermode {
namespace {

TEST(ErrCodeTest, TextsCarryTheirOwnCode) {
  const std::pair<std::int32_t, const char*> cases[] = {
      {1001, "1001: invalid arguments"},
      {1002, "1002: not login"},
      {1003, "1003: failed to get hardware info"},
      {1004, "1004: failed to send network request"},
      {1005, "1005: failed to load certificates"},
      {1006, "1006: failed to verify signature"},
      {1007, "1007: failed to save file"},
      {1008, "1008: no permission"},
      {999, "0: unknown error"},
      {1009, "0: unknown error"},
      {0, "0: unknown error"},
      {-1002, "0: unknown error"},
  };
  // A code outside 1001 to 1008 is not echoed back: 999, 1009 and -1002 all print as 0 with the
  // unknown text.
  for (const auto& [code, want] : cases) EXPECT_EQ(ErrCode(code).String(), want) << code;
  EXPECT_EQ(ErrNotLogin.String(), "1002: not login");
}

TEST(ErrCodeTest, AsAnErrorKeepsTheCode) {
  const base::Error e = ErrSaveFile.ToError().Wrap("write");
  // Wrapping only prefixes the text; the typed code stays underneath.
  EXPECT_EQ(e.Text(), "write: 1007: failed to save file");
  ASSERT_NE(e.Find<ErrCode>(), nullptr);
  EXPECT_EQ(*e.Find<ErrCode>(), ErrSaveFile);
}

}  // namespace
}  // namespace talvex::infrastructure::developermode
