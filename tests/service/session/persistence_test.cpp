// Loading, saving and clearing the session record against the harness keyring.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "infrastructure/keyring/keyring.h"
#include "service/session/session.h"
#include "support/bus.h"

namespace talvex::service::session {
namespace {

namespace keyring = infrastructure::keyring;

class SessionKeyringTest : public ::testing::Test {
 protected:
  SessionKeyringTest() {
    bus_.Export();
    keyring_ = std::make_unique<test::TestKeyring>(bus_);
  }
  static void PutCurrent(const std::string& text) {
    ASSERT_TRUE(keyring::Set(kSessionService, kSessionUser, text));
  }
  static void PutOlder(const std::string& text) {
    ASSERT_TRUE(keyring::Set(kOldSessionService, kOldSessionUser, text));
  }
  static bool HasCurrent() { return keyring::Get(kSessionService, kSessionUser).has_value(); }
  static bool HasOlder() { return keyring::Get(kOldSessionService, kOldSessionUser).has_value(); }

  test::TestBus bus_{test::TestBus::Kind::Session};
  std::unique_ptr<test::TestKeyring> keyring_;
};

TEST_F(SessionKeyringTest, LoadFromOnlyTheOlderEntryMovesItsSessionID) {
  PutOlder(R"({"meridid":"m-old","uid":"7","token":"t-old","SessionID":"sid-old"})");
  SessionData s;
  s.HardwareID = "hw";
  auto st = s.Load();
  // The missing current entry is reported as its decoding error, though the load succeeded.
  EXPECT_FALSE(st);
  EXPECT_FALSE(keyring::IsNotFound(st.error())) << st.error().Text();
  EXPECT_EQ(s.MeridID, "m-old");
  EXPECT_EQ(s.KVCloudToken, "t-old");
  EXPECT_EQ(s.SessionID, "sid-old");
  EXPECT_EQ(s.SID, "");
  EXPECT_EQ(s.HardwareID, "hw");
  EXPECT_FALSE(HasCurrent());  // Load writes nothing back

  // The next save stores the merged record under the current entry.
  ASSERT_TRUE(s.Save());
  SessionData again;
  ASSERT_TRUE(again.Load());
  EXPECT_TRUE(again.SameFields(s)) << again.Dump();
}

TEST_F(SessionKeyringTest, CompleteCurrentEntryDoesNotReadTheOlderOne) {
  PutCurrent(R"({"meridid":"m-1","session_id":"sid-1","nickname":"new"})");
  PutOlder(R"({"nickname":"old","SessionID":"sid-old"})");
  SessionData s;
  ASSERT_TRUE(s.Load());
  EXPECT_EQ(s.Nickname, "new");
  EXPECT_EQ(s.SessionID, "sid-1");
  EXPECT_EQ(s.SID, "");
}

TEST_F(SessionKeyringTest, IncompleteCurrentEntryIsCompletedFromTheOlderOne) {
  PutCurrent(R"({"meridid":"m-1","nickname":"new","token":"t"})");
  PutOlder(R"({"nickname":"old","SessionID":"sid-old"})");
  SessionData s;
  ASSERT_TRUE(s.Load());
  EXPECT_EQ(s.SessionID, "sid-old");
  EXPECT_EQ(s.Nickname, "old");  // fields of the older text overwrite
  EXPECT_EQ(s.KVCloudToken, "t");
}

TEST_F(SessionKeyringTest, LoadErrors) {
  // Nothing stored: the older entry's keyring error.
  {
    SessionData s;
    auto st = s.Load();
    ASSERT_FALSE(st);
    EXPECT_TRUE(keyring::IsNotFound(st.error())) << st.error().Text();
  }
  // Corrupt current and corrupt older entry: the current one's decoding error, nothing read.
  {
    PutCurrent("{not json");
    PutOlder("also not json");
    SessionData s;
    s.Nickname = "kept";
    auto st = s.Load();
    ASSERT_FALSE(st);
    EXPECT_FALSE(keyring::IsNotFound(st.error()));
    EXPECT_EQ(s.Nickname, "kept");
  }
}

TEST_F(SessionKeyringTest, ClearWithAnotherTokenChangesNothing) {
  SessionData s;
  s.MeridID = "m";
  s.KVCloudToken = "current";
  ASSERT_TRUE(s.Save());
  PutOlder(R"({"SessionID":"x"})");
  const SessionData before = s;
  ASSERT_TRUE(s.Clear("stale"));
  EXPECT_TRUE(s.SameFields(before));
  EXPECT_TRUE(HasCurrent());
  EXPECT_TRUE(HasOlder());
}

TEST_F(SessionKeyringTest, ClearDeletesBothEntriesAndEmptiesTheRecord) {
  SessionData s;
  s.MeridID = "m";
  s.KVCloudToken = "current";
  s.HardwareID = "hw";
  ASSERT_TRUE(s.Save());
  PutOlder(R"({"SessionID":"x"})");
  ASSERT_TRUE(s.Clear("current"));
  EXPECT_TRUE(s.SameFields(SessionData()));
  EXPECT_FALSE(HasCurrent());
  EXPECT_FALSE(HasOlder());
}

TEST_F(SessionKeyringTest, ClearWithoutOlderEntryReportsItButClearsAnyway) {
  SessionData s;
  s.MeridID = "m";
  s.KVCloudToken = "current";
  ASSERT_TRUE(s.Save());
  auto st = s.Clear("current");
  ASSERT_FALSE(st);
  EXPECT_TRUE(keyring::IsNotFound(st.error())) << st.error().Text();
  EXPECT_FALSE(HasCurrent());
  EXPECT_TRUE(s.SameFields(SessionData()));
}

TEST_F(SessionKeyringTest, ClearOfAnEmptySessionWithNothingStored) {
  // Two empty tokens are equal: the deletion is tried and its miss reported.
  SessionData s;
  s.Nickname = "n";
  auto st = s.Clear("");
  ASSERT_FALSE(st);
  EXPECT_TRUE(keyring::IsNotFound(st.error()));
  EXPECT_TRUE(s.SameFields(SessionData()));
}

// The sign-out's clearing ends whatever session is held then, and hands over what it held; an empty
// record is left alone (nothing deleted, no error), so of two sign-outs only the first ends it.
TEST_F(SessionKeyringTest, ClearHeldEndsTheHeldSessionWhateverItsToken) {
  SessionData s;
  s.KVCloudToken = "renewed";
  s.SessionID = "sid";
  ASSERT_TRUE(s.Save());
  PutOlder(R"({"SessionID":"sid-old"})");
  SessionData held;
  ASSERT_TRUE(s.ClearHeld(held));
  EXPECT_EQ(held.KVCloudToken, "renewed");
  EXPECT_EQ(held.SessionID, "sid");
  EXPECT_TRUE(s.SameFields(SessionData())) << s.Dump();
  EXPECT_FALSE(HasCurrent());
  EXPECT_FALSE(HasOlder());

  SessionData again;
  ASSERT_TRUE(s.ClearHeld(again));  // nothing held: no deletion, so no "not found"
  EXPECT_TRUE(again.KVCloudToken.empty());
  EXPECT_TRUE(again.SessionID.empty());
}

// Writers change and store the record in one step, sign-outs clear it, readers copy it, all at
// once: every copy is one whole record (never fields of two writes), and what is stored last is
// what the record holds.
TEST_F(SessionKeyringTest, ConcurrentUpdatesClearsAndSnapshotsSeeWholeRecords) {
  SessionData shared;
  constexpr int kRounds = 20;
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string v = "w" + std::to_string(w) + "-" + std::to_string(i);
        (void)shared.Update([&](SessionData& s) {
          s.MeridID = v;
          s.KVCloudToken = v;
          s.Nickname = v;
          s.SessionID = v;
        });
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      const std::string token = shared.Read([](const SessionData& s) { return s.KVCloudToken; });
      (void)shared.Clear(token);
    }
  });
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds * 5; ++i) {
        const SessionData copy = shared.Snapshot();
        if (copy.KVCloudToken != copy.MeridID || copy.Nickname != copy.MeridID || copy.SessionID != copy.MeridID) {
          torn = true;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn.load());

  const SessionData last = shared.Snapshot();
  auto stored = keyring::Get(kSessionService, kSessionUser);
  if (last.MeridID.empty()) {
    EXPECT_FALSE(stored.has_value()) << *stored;
  } else {
    ASSERT_TRUE(stored.has_value());
    SessionData reread;
    ASSERT_TRUE(reread.FromJSON(*stored));
    EXPECT_TRUE(reread.SameFields(last)) << reread.Dump() << " vs " << last.Dump();
  }
}

}  // namespace
}  // namespace talvex::service::session
