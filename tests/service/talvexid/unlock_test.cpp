// Device unlock and privacy consents through the account object: the open-API request, the helper
// call and the Error signal (the helper played by a stand-in; the real helper's part is in the
// daemon's end-to-end tests).
#include <atomic>

#include "infrastructure/signinfo/signinfo.h"
#include "service/talvexid/account_fixture.h"

namespace talvex::service::talvexid::testing {
namespace {

bool IsErrorSignal(const dc::Message& m) {
  return m.type == dc::Message::Type::Signal && m.path == kPath && m.interface == kInterface && m.member == "Error";
}

TEST_F(AccountTest, UnlockWhileSignedOutIsTheNotLoginText) {
  StartObject();
  auto r = Call("UnlockDevice");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(RemoteName(r.error()), "com.talvex.talvexid.UnlockDevice");
  EXPECT_EQ(r.error().Text(), "1002: not login");
  EXPECT_TRUE(AccountRequests().empty());
}

TEST_F(AccountTest, UnlockHandsTheGrantForThisMachineToTheHelper) {
  StartObject();
  SignIn();
  unlock_->AllowToken("at-42");
  object_->SetTokenGenerator([] { return std::string("at-42"); });
  ASSERT_TRUE(Call("UnlockDevice").has_value());
  ASSERT_TRUE(test::WaitFor(
      [&] {
        std::lock_guard lock(helper_->mu);
        return !helper_->grants.empty();
      },
      kWait));
  auto req = cloud_.RequestsTo("/unlock/v1").at(0);
  EXPECT_EQ(req.Header("Access-Token"), "at-42");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.body, hw_.Bytes());
  std::vector<uint8_t> grant;
  {
    std::lock_guard lock(helper_->mu);
    grant = helper_->grants.at(0);
  }
  auto ca = infrastructure::signinfo::FirstPEMBlock(unlock_->CACertificatePem());
  ASSERT_TRUE(ca.has_value());
  auto ok = infrastructure::signinfo::VerifySignInfo({*ca}, grant, infrastructure::signinfo::AsBytes(hw_.ID + hw_.ID));
  EXPECT_TRUE(ok.has_value()) << ok.error().Text();
  signals_->Drain();
  EXPECT_EQ(signals_->Count(IsErrorSignal), 0u);
}

TEST_F(AccountTest, AnEmptyTokenIsSentAfterTenTriesAndTheRefusalIsTheErrorSignal) {
  StartObject();
  SignIn();
  auto calls = std::make_shared<std::atomic<int>>(0);
  object_->SetTokenGenerator([calls] {
    ++*calls;
    return std::string();
  });
  object_->SetTokenRetryPause(1ms);
  ASSERT_TRUE(Call("UnlockDevice").has_value());
  auto sig = signals_->Wait(IsErrorSignal, kWait);
  ASSERT_TRUE(sig.has_value());
  ASSERT_EQ(sig->args.size(), 2u);
  EXPECT_EQ(dc::ReadInt32(sig->args[0]), 1);
  EXPECT_EQ(dc::ReadString(sig->args[1]), "1004: failed to send network request");
  EXPECT_EQ(calls->load(), 11);  // ten tries, then the one whose answer is sent
  auto reqs = cloud_.RequestsTo("/unlock/v1");
  ASSERT_EQ(reqs.size(), 1u);
  // Sent as "Access-Token;" (an empty value); the test server drops empty header values on reading.
  EXPECT_EQ(reqs[0].Header("Access-Token"), "");
  std::lock_guard lock(helper_->mu);
  EXPECT_TRUE(helper_->grants.empty());
}

TEST_F(AccountTest, ARefusalOfTheOpenAPIOrOfTheHelperEndsWithTheErrorSignal) {
  helper_->refuse = "1006: failed to verify signature";
  StartObject();
  SignIn();
  unlock_->AllowToken("at-42");
  object_->SetTokenGenerator([] { return std::string("at-42"); });
  // The open API answers 403 "denied": the 1004 text.
  cloud_.InjectFault("POST", "/unlock/v1", devcloud::Fault::WithStatus(403, "denied"), 1);
  ASSERT_TRUE(Call("UnlockDevice").has_value());
  auto sig = signals_->Wait(IsErrorSignal, kWait);
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(dc::ReadString(sig->args.at(1)), "1004: failed to send network request");
  // The helper refuses the grant: its own text.
  ASSERT_TRUE(Call("UnlockDevice").has_value());
  sig = signals_->Wait(IsErrorSignal, kWait);
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(dc::ReadInt32(sig->args.at(0)), 1);
  EXPECT_EQ(dc::ReadString(sig->args.at(1)), "1006: failed to verify signature");
}

TEST_F(AccountTest, PrivacyCallsPassThroughToTheHelper) {
  StartObject();
  // Nothing confirmed yet: the helper's error, named after the method.
  auto none = Call("HasConfirmPrivacy", {dc::MakeString("sync")});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(RemoteName(none.error()), "com.talvex.talvexid.HasConfirmPrivacy");
  EXPECT_EQ(none.error().Text(), "open privacy.json: no such file or directory");
  ASSERT_TRUE(Call("ConfirmPrivacy", {dc::MakeString("sync")}).has_value());
  auto yes = Call("HasConfirmPrivacy", {dc::MakeString("sync")});
  ASSERT_TRUE(yes.has_value()) << yes.error().Text();
  EXPECT_EQ(dc::ReadBool(yes->at(0)), true);
  auto no = Call("HasConfirmPrivacy", {dc::MakeString("other")});
  ASSERT_TRUE(no.has_value());
  EXPECT_EQ(dc::ReadBool(no->at(0)), false);
}

}  // namespace
}  // namespace talvex::service::talvexid::testing
