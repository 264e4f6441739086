/*
 * Exercises the stored privacy confirmations, a JSON file that maps each key to the time it was
 * confirmed. The fixture points TALVEX_SYSROOT at its own temporary directory, so what
 * ConfirmPrivacy writes is what HasConfirmPrivacy, GetConfirmLogs and a raw read of the file see.
 * Some tests plant the file themselves first, to start from broken or full content.
 */
#include "infrastructure/developermode/privacy.h"

#include <sys/stat.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace dm = talvex::infrastructure::developermode;
using talvex::test::Slurp;
using talvex::test::TempDir;

class Privacy : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TALVEX_SYSROOT", root_.path().c_str(), 1);
    ::setenv("TZ", "Asia/Shanghai", 1);
    // Makes the C library take up the new TZ; the stored times are local, so the expected texts
    // hold only at +08:00.
    tzset();
  }
  TempDir root_;
};

TEST_F(Privacy, NothingConfirmedIsTheFilesError) {
  auto r = dm::HasConfirmPrivacy("sync");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("No such file"), std::string::npos) << r.error().Text();
}

TEST_F(Privacy, ConfirmTwiceKeepsOneEntryWithTheLaterTime) {
  using namespace std::chrono;
  // 02:00:00.123 UTC, which the file shows as 10:00:00.123+08:00.
  talvex::infrastructure::base::FakeClock clock(sys_days(2024y / 5 / 1) + 2h + 123ms);
  ASSERT_TRUE(dm::ConfirmPrivacy("a-much-longer-consent-key", clock));
  ASSERT_TRUE(dm::ConfirmPrivacy("sync", clock));
  clock.Advance(1s);
  ASSERT_TRUE(dm::ConfirmPrivacy("sync", clock));
  // An exact match pins key order, milliseconds and offset; only the repeated key moves on by the
  // second.
  EXPECT_EQ(Slurp(dm::PrivacyPath()),
            R"({"Logs":{"a-much-longer-consent-key":{"Time":"2024-05-01T10:00:00.123+08:00"},)"
            R"("sync":{"Time":"2024-05-01T10:00:01.123+08:00"}}})");
  EXPECT_TRUE(*dm::HasConfirmPrivacy("sync"));
  EXPECT_FALSE(*dm::HasConfirmPrivacy("other"));

  struct stat st {};
  ASSERT_EQ(::stat(dm::PrivacyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(dm::PrivacyDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(Privacy, CorruptFileIsReplacedOnConfirm) {
  root_.Write("var/cache/talvex/talvex-sync-daemon/privacy.json", "{not json");
  // Without the star this tests for an error, not for the answer "not confirmed".
  EXPECT_FALSE(dm::HasConfirmPrivacy("sync"));
  ASSERT_TRUE(dm::ConfirmPrivacy("sync"));
  EXPECT_TRUE(*dm::HasConfirmPrivacy("sync"));
}

TEST_F(Privacy, ConcurrentConfirmationsLoseNothing) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([i] { ASSERT_TRUE(dm::ConfirmPrivacy("key" + std::to_string(i))); });
  }
  for (auto& t : threads) t.join();
  auto logs = dm::GetConfirmLogs();
  ASSERT_TRUE(logs.status);
  // If two calls started from the same old content, the later write would drop the other's key and
  // leave fewer than 16.
  EXPECT_EQ(logs.logs.Logs.size(), 16u);
  EXPECT_TRUE(nlohmann::json::accept(Slurp(dm::PrivacyPath())));
}

TEST_F(Privacy, KeysOutsideTheLimitsAreRefusedBeforeTheFileIsTouched) {
  struct Case {
    const char* what;
    std::string key;
    bool accepted;
  };
  const Case cases[] = {
      {"256 bytes", std::string(256, 'k'), true},
      {"multi-byte text of 256 bytes", [] {
         std::string k;
         // 85 * 3 + 1 = 256 bytes but only 86 characters, so the limit counts bytes.
         for (int i = 0; i < 85; ++i) k += "\xe4\xb8\xad";  // 中: 3 bytes each
         return k + "a";
       }(),
       true},
      {"257 bytes", std::string(257, 'k'), false},
      {"30 MB", std::string(30u << 20, 'k'), false},
      {"invalid UTF-8", "sync\xff", false},
      {"cut multi-byte sequence", "sync\xe4\xb8", false},
      {"newline", "sync\n2024-05-01\tINFO", false},
      {"carriage return", "sync\r", false},
      {"escape", "\x1b[2Jsync", false},
      {"DEL", "sync\x7f", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting without the directory lets its existence afterwards show whether this key caused a
    // write.
    std::filesystem::remove_all(dm::PrivacyDir());
    auto st = dm::ConfirmPrivacy(c.key);
    EXPECT_EQ(st.has_value(), c.accepted) << (st ? "" : st.error().Text());
    EXPECT_EQ(std::filesystem::exists(dm::PrivacyDir()), c.accepted);
    if (c.accepted) {
      EXPECT_TRUE(*dm::HasConfirmPrivacy(c.key));
    }
  }
}

TEST_F(Privacy, AFullFileTakesNoNewKeyButRenewsItsOwn) {
  using namespace std::chrono;
  talvex::infrastructure::base::FakeClock clock(sys_days(2024y / 5 / 1) + 2h);
  dm::PrivacyConfirmLogs full;
  for (size_t i = 0; i < dm::kMaxPrivacyKeys; ++i) full.Logs["key" + std::to_string(i)] = dm::ConfirmLog{clock.Now()};
  root_.Write("var/cache/talvex/talvex-sync-daemon/privacy.json", full.ToJSON());

  auto refused = dm::ConfirmPrivacy("one-more", clock);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("too many privacy keys"), std::string::npos) << refused.error().Text();
  // The refusal leaves the planted bytes as they were.
  EXPECT_EQ(Slurp(dm::PrivacyPath()), full.ToJSON());

  clock.Advance(1s);
  // Renewing a present key does not raise the count, so it passes even at the limit.
  ASSERT_TRUE(dm::ConfirmPrivacy("key7", clock));
  auto logs = dm::GetConfirmLogs();
  ASSERT_TRUE(logs.status);
  EXPECT_EQ(logs.logs.Logs.size(), dm::kMaxPrivacyKeys);
  EXPECT_EQ(logs.logs.Logs.at("key7").Time, clock.Now());
  EXPECT_EQ(logs.logs.Logs.count("one-more"), 0u);
}
