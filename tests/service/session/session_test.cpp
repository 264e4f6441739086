// The session record: its JSON and map forms, and its token rules without any server.
#include "service/session/session.h"

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "infrastructure/base/json_wire.h"
#include "infrastructure/errno/coded_error.h"
#include "service/core/msg.h"

namespace talvex::service::session {
namespace {

using namespace std::chrono_literals;
namespace json = infrastructure::base::json;
namespace errno_ = infrastructure::errno_;
namespace dc = infrastructure::dbus_conn;

// The parse result is unwrapped without a check, so the literals passed here must be valid RFC
// 3339 times.
TimePoint At(std::string_view rfc3339) { return json::ParseTime(rfc3339).value(); }

// TZ belongs to the whole process and stays set after the test, so each test that compares local
// times picks its own zone first. Without tzset the C library could go on using the zone it read
// earlier.
void UseZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

// The string values are all different, so a value stored under the wrong key shows up in the
// comparisons. The token and the two session IDs have texts of their own that the dump test can
// search for.
SessionData FullRecord() {
  SessionData s;
  s.MeridID = "m-1";
  s.OpenID = "o-1";
  s.UID = "42";
  s.KVCloudToken = "tok-secret";
  s.Username = "alice";
  s.Nickname = "小明 \"A\"";
  s.Region = "CN";
  s.ProfileImage = "https://img.example/a.png?x=1&y=<2>";
  s.MachineID = "mach";
  s.Email = "a@example.com";
  s.Phone = "13800000000";
  s.WechatNickname = "wx";
  // With the zone 8 hours ahead, 02:20:30.5Z is written as 10:20:30.5+08:00, so the half second
  // has to survive too.
  s.Expiry = At("2024-05-01T02:20:30.5Z");
  s.FileSzMax = 104857600;
  s.RefreshCycle = 86400;
  s.SessionID = "sid-secret";
  s.HardwareID = "hw-1";
  s.RefreshSessionTime = At("2024-04-30T15:59:59Z");
  s.KVCloudLogin = true;
  // SID is stored under the key "SessionID", while the SessionID field is stored under
  // "session_id"; the two must not be mixed up.
  s.SID = "old-sid";
  return s;
}

// Only refresh_cycle, session_id, hardware_id and SessionID disappear when empty. The other keys
// stay even with an empty string, 0 or false, and the zero time is written in UTC although the
// zone is not.
TEST(SessionJSON, EmptyRecordLeavesOutOptionalKeysAndWritesTheZeroTime) {
  // POSIX zone strings count the offset westwards, so "CST-8" means 8 hours ahead of UTC.
  UseZone("CST-8");
  EXPECT_EQ(SessionData().ToJSON(),
            R"({"meridid":"","openid":"","uid":"","token":"","username":"","nickname":"","region":"",)"
            R"("profile_image":"","machine_id":"","email":"","phone":"","wechat_nickname":"",)"
            R"("expiry":"0001-01-01T00:00:00Z","file_size_max":0,)"
            R"("refresh_session_time":"0001-01-01T00:00:00Z","kv_cloud_login":false})");
}

// The whole text is compared, so moving a field in the output order fails this test as much as a
// wrong value does.
TEST(SessionJSON, FullRecordInDeclaredOrderWithLocalTimes) {
  UseZone("CST-8");
  EXPECT_EQ(FullRecord().ToJSON(),
            R"({"meridid":"m-1","openid":"o-1","uid":"42","token":"tok-secret","username":"alice",)"
            R"("nickname":"小明 \"A\"","region":"CN",)"
            R"("profile_image":"https://img.example/a.png?x=1\u0026y=\u003c2\u003e","machine_id":"mach",)"
            R"("email":"a@example.com","phone":"13800000000","wechat_nickname":"wx",)"
            R"("expiry":"2024-05-01T10:20:30.5+08:00","file_size_max":104857600,"refresh_cycle":86400,)"
            R"("session_id":"sid-secret","hardware_id":"hw-1","refresh_session_time":"2024-04-30T23:59:59+08:00",)"
            R"("kv_cloud_login":true,"SessionID":"old-sid"})");

  // And it reads back to the same record, in another zone too.
  UseZone("UTC");
  // The text carries +08:00 offsets and is decoded while the zone is UTC, so the times must match
  // as instants, not as written.
  SessionData back;
  ASSERT_TRUE(back.FromJSON(FullRecord().ToJSON()));
  EXPECT_TRUE(back.SameFields(FullRecord())) << back.Dump();
}

// Decoding lays the text over the existing record: fields whose keys are absent keep their values.
// The older-entry merge in Load relies on this.
TEST(SessionJSON, DecodingMatchesKeysIgnoringCaseAndKeepsAbsentFields) {
  SessionData s;
  s.Nickname = "kept";
  s.HardwareID = "hw-kept";
  s.FileSzMax = 7;
  ASSERT_TRUE(s.FromJSON(R"({"MERIDID":"m-2","Token":"t-2","Expiry":"2030-01-02T03:04:05Z",)"
                         R"("KV_Cloud_Login":true,"unknown":{"x":[1,2]},"session_ID":"s-2"})"));
  EXPECT_EQ(s.MeridID, "m-2");
  EXPECT_EQ(s.KVCloudToken, "t-2");
  EXPECT_EQ(s.Expiry, At("2030-01-02T03:04:05Z"));
  EXPECT_TRUE(s.KVCloudLogin);
  EXPECT_EQ(s.SessionID, "s-2");
  EXPECT_EQ(s.SID, "");  // "session_ID" is not "SessionID"
  EXPECT_EQ(s.Nickname, "kept");
  EXPECT_EQ(s.HardwareID, "hw-kept");
  EXPECT_EQ(s.FileSzMax, 7);
}

// The first three texts are refused as a whole: empty, cut off, and an array instead of an object.
// The last three are well-formed with one value of the wrong type, which is an error but does not
// undo the fields that did decode.
TEST(SessionJSON, BadTextsAreErrors) {
  struct Case {
    const char* text;
    bool changes_uid;  // the well-typed "uid" next to the bad value is still read
  };
  const Case cases[] = {
      {"", false},
      {"{\"uid\":\"9\"", false},
      {"[\"uid\"]", false},
      {R"({"uid":"9","file_size_max":"big"})", true},
      {R"({"uid":"9","expiry":"yesterday"})", true},
      {R"({"uid":"9","token":5})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SessionData s;
    s.UID = "1";
    s.KVCloudToken = "keep";
    EXPECT_FALSE(s.FromJSON(c.text));
    EXPECT_EQ(s.UID, c.changes_uid ? "9" : "1");
    EXPECT_EQ(s.KVCloudToken, "keep");
  }
}

// The whole text must be a number that fits in 64 bits. "12a" gives 0 rather than 12, and the
// twenty-digit value gives 0 rather than the largest integer; a minus sign is accepted.
TEST(SessionViews, UserIDReadsOnlyDecimalNumbers) {
  const std::pair<const char*, int64_t> cases[] = {
      {"42", 42}, {"abc", 0}, {"", 0}, {"12a", 0}, {" 12", 0}, {"-5", -5}, {"99999999999999999999", 0},
  };
  for (const auto& [uid, want] : cases) {
    SessionData s;
    s.UID = uid;
    EXPECT_EQ(s.UserID(), want) << uid;
    EXPECT_EQ(s.UserInfo().UserID, want) << uid;
  }
}

TEST(SessionViews, FieldMapAndUserInformationMap) {
  SessionData s = FullRecord();
  // The exact comparison below also proves what is left out: the token, both session IDs, the
  // machine ID and the hardware ID.
  auto fields = s.FieldMap();
  std::map<std::string, std::string> got;
  for (const auto& [k, v] : fields) got[k] = dc::ReadString(v).value_or("<not a string>");
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"meridid", "m-1"},
                                                      {"openid", "o-1"},
                                                      {"uid", "42"},
                                                      {"username", "alice"},
                                                      {"nickname", "小明 \"A\""},
                                                      {"region", "CN"},
                                                      {"profile_image", "https://img.example/a.png?x=1&y=<2>"},
                                                      {"email", "a@example.com"},
                                                      {"phone", "13800000000"},
                                                      {"wechat_nickname", "wx"}}));

  // IsLoggedIn follows the process-wide record, not the one asked.
  auto& shared = InitShared("hw-shared");
  EXPECT_EQ(shared.HardwareID, "hw-shared");
  EXPECT_EQ(&InitShared("other"), &shared);
  // The record asked has a MeridID and a token of its own, yet the answer stays false until the
  // shared record gets a MeridID.
  EXPECT_FALSE(s.UserInfo().IsLoggedIn);
  shared.MeridID = "m-shared";
  auto info = s.TalvexIDData();
  ASSERT_EQ(info.size(), 11u);
  EXPECT_EQ(dc::ReadInt64(info.at("UserID")), 42);
  EXPECT_EQ(dc::ReadBool(info.at("IsLoggedIn")), true);
  EXPECT_EQ(dc::ReadString(info.at("HardwareID")), "hw-1");
  // Mobile stays empty although the record has a Phone.
  EXPECT_EQ(dc::ReadString(info.at("Mobile")), "");
  EXPECT_EQ(dc::ReadString(info.at("WechatNickname")), "wx");
  EXPECT_EQ(info.count("AccessToken"), 0u);
}

TEST(SessionViews, DumpMasksSecrets) {
  SessionData s = FullRecord();
  for (bool typed : {false, true}) {
    std::string dump = s.Dump(typed);
    EXPECT_EQ(dump.find("tok-secret"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("sid-secret"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("old-sid"), std::string::npos) << dump;
    // An empty dump would pass the three checks above, so something that is not secret must still
    // be visible.
    EXPECT_NE(dump.find("m-1"), std::string::npos) << dump;
  }
}

TEST(SessionViews, EmptyKeepsTheClock) {
  auto clock = std::make_shared<infrastructure::base::FakeClock>(At("2030-01-01T00:00:00Z"));
  SessionData s = FullRecord();
  s.SetClock(clock);
  s.Empty();
  // The clocks of the two records differ here, so SameFields does not compare them.
  EXPECT_TRUE(s.SameFields(SessionData()));
  EXPECT_EQ(&s.clock(), clock.get());
}

// A record counts as expired when less than 60 ns remain: 59 ns ahead is expired, 60 ns ahead is
// not.
TEST(SessionExpiry, Table) {
  const TimePoint now = At("2024-05-01T12:00:00Z");
  struct Case {
    const char* name;
    std::string openid;
    TimePoint expiry;
    bool expired;
  };
  const Case cases[] = {
      {"one second past", "o", now - 1s, true},
      {"one second ahead", "o", now + 1s, false},
      {"expiry now (inside the 60 ns margin)", "o", now, true},
      {"59 ns ahead", "o", now + 59ns, true},
      {"60 ns ahead: nothing left, not yet expired", "o", now + 60ns, false},
      {"zero time", "o", kZeroTime, true},
      {"no OpenID, far ahead", "", now + 24h, true},
  };
  for (const auto& c : cases) {
    SessionData s;
    // The fake clock stands still, which makes the rows a few nanoseconds apart exact.
    s.SetClock(std::make_shared<infrastructure::base::FakeClock>(now));
    s.OpenID = c.openid;
    s.Expiry = c.expiry;
    EXPECT_EQ(s.IsExpired(), c.expired) << c.name;
  }
}

// Takes the message off the queue without waiting, so a call both checks for one message and
// removes it.
std::optional<core::MsgSt> Posted() { return core::CloudEventQueue().PopFor(0ms); }

TEST(SessionToken, ValidExpiredAndMissing) {
  const TimePoint now = At("2024-05-01T12:00:00Z");
  auto clock = std::make_shared<infrastructure::base::FakeClock>(now);
  SessionData s;
  s.SetClock(clock);
  s.OpenID = "o";
  s.KVCloudToken = "tok-1";
  s.Expiry = now + 1h;

  auto valid = s.Token();
  ASSERT_TRUE(valid);
  EXPECT_EQ(*valid, "tok-1");
  EXPECT_FALSE(Posted());

  // Expired: 7502 and one MsgSessionClear per call, carrying the token.
  clock->Advance(2h);
  for (int i = 0; i < 2; ++i) {
    auto expired = s.Token();
    ASSERT_FALSE(expired);
    EXPECT_TRUE(errno_::IsCoded(expired.error(), errno_::ErrLoginExpired)) << expired.error().Text();
    auto msg = Posted();
    ASSERT_TRUE(msg);
    EXPECT_EQ(*msg, (core::MsgSt{core::MsgSessionClear, std::string("tok-1")}));
  }
  // Each round took one message, so an empty queue here proves that no call posted a second one.
  EXPECT_FALSE(Posted());
  EXPECT_EQ(s.KVCloudToken, "tok-1");  // the sign-out processing clears it, not Token

  // A token without OpenID counts as expired even with a future expiry.
  s.Expiry = clock->Now() + 1h;
  s.OpenID.clear();
  auto no_openid = s.Token();
  ASSERT_FALSE(no_openid);
  EXPECT_TRUE(errno_::IsCoded(no_openid.error(), errno_::ErrLoginExpired));
  // This also removes the message, which would otherwise fail the last check of the test.
  EXPECT_TRUE(Posted());

  // No token: 7501, nothing posted.
  s.KVCloudToken.clear();
  // OpenID is still empty, which alone would give 7502; getting 7501 shows that the missing token
  // is decided first.
  auto none = s.Token();
  ASSERT_FALSE(none);
  EXPECT_TRUE(errno_::IsCoded(none.error(), errno_::ErrParamInvalid)) << none.error().Text();
  EXPECT_FALSE(Posted());
}

}  // namespace
}  // namespace talvex::service::session
