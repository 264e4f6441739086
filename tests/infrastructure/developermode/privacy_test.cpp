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
  talvex::infrastructure::base::FakeClock clock(sys_days(2024y / 5 / 1) + 2h + 123ms);
  ASSERT_TRUE(dm::ConfirmPrivacy("a-much-longer-consent-key", clock));
  ASSERT_TRUE(dm::ConfirmPrivacy("sync", clock));
  clock.Advance(1s);
  ASSERT_TRUE(dm::ConfirmPrivacy("sync", clock));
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
  EXPECT_EQ(logs.logs.Logs.size(), 16u);
  EXPECT_TRUE(nlohmann::json::accept(Slurp(dm::PrivacyPath())));
}
