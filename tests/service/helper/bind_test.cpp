/*
 * Runs the four account-binding requests against a test server and checks both what the server
 * receives and what the caller gets back. Each request first fetches the server's public key,
 * encrypts its fields one by one with it, and then sends them to its own path. The success tests
 * compare the fields as the server decrypted them, while the failure tests script the server's
 * replies and run all four requests through the table from Ops(). Results carry either a value or
 * an error, and much of the checking is about keeping a negative answer apart from a failed
 * request.
 */
#include "service/helper/bind.h"

#include <functional>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "infrastructure/config/settings.h"
#include "infrastructure/errno/coded_error.h"
#include "service/helper/fixture.h"

namespace talvex::service::helper::testing {
namespace {

namespace errno_ = talvex::infrastructure::errno_;
using devcloud::Reply;
using Fields = std::map<std::string, std::string>;

// The four requests, run with fixed arguments; each reports success and, on failure, its error.
struct Op {
  // Also the key into the per-request tables of the undecodable-answer test, where at() throws for
  // a name that is not listed.
  std::string name;
  // Where the request arrives, so that a test can script the server's reply to it.
  std::string method, path;
  std::function<base::Status()> run;
};

// The requests return different value types, so status() drops the value and keeps only the error,
// which lets one loop run them all. The lambdas hold their own copy of status because they are
// called after this function has returned.
std::vector<Op> Ops() {
  auto status = [](auto result) -> base::Status {
    if (!result) return base::Fail(result.error());
    return {};
  };
  return {
      {"DoCheckQVSID", "GET", "/api/localbind/qvsid", [=] { return status(DoCheckQVSID("qvs-1")); }},
      {"DoCheckBind", "POST", "/api/localbind/user/bindcheck", [=] { return status(DoCheckBind("qvs-1", "u-1")); }},
      {"DoSendResetCaptcha", "POST", "/api/localbind/send/captcha",
       [=] { return status(DoSendResetCaptcha("ub-1", "a@example.org")); }},
      {"DoVerifyResetCaptcha", "POST", "/api/localbind/valid",
       [=] { return status(DoVerifyResetCaptcha("ub-1", "a@example.org", "123456")); }},
  };
}

using BindTest = AccountServerTest;

TEST_F(BindTest, EachRequestsFieldsReachTheServerDecryptable) {
  bind_->Bind("qvs-1", "u-1", "ub-1");
  bind_->SetCooldown(42);

  // Each fallback differs from the expected answer, so a failed request cannot pass for a right
  // one. An unknown identity or an unbound user is a successful answer, false or an empty string,
  // not an error.
  EXPECT_EQ(DoCheckQVSID("qvs-1").value_or(false), true);
  EXPECT_EQ(DoCheckQVSID("qvs-unknown").value_or(true), false);
  EXPECT_EQ(DoCheckBind("qvs-1", "u-1").value_or("?"), "ub-1");
  EXPECT_EQ(DoCheckBind("qvs-1", "u-unbound").value_or("?"), "");
  // The account holds a plus sign, a space, a slash and equals signs, characters that a wrong
  // encoding step on the way would alter.
  EXPECT_EQ(DoSendResetCaptcha("ub-1", "+86 138/0000=0000").value_or(kSendResetCaptchaFailed), 42);
  const auto code = bind_->SentCode("+86 138/0000=0000", "ub-1");
  ASSERT_TRUE(code);
  EXPECT_EQ(DoVerifyResetCaptcha("ub-1", "+86 138/0000=0000", *code).value_or(false), true);
  EXPECT_EQ(DoVerifyResetCaptcha("ub-1", "+86 138/0000=0000", "000000x").value_or(true), false);

  // Listed in the order of the calls above, since the comparison goes by index.
  const std::vector<std::pair<std::string, Fields>> want = {
      {"GET /api/localbind/qvsid", {{"QVSID", "qvs-1"}}},
      {"GET /api/localbind/qvsid", {{"QVSID", "qvs-unknown"}}},
      {"POST /api/localbind/user/bindcheck", {{"QVSID", "qvs-1"}, {"UUID", "u-1"}}},
      {"POST /api/localbind/user/bindcheck", {{"QVSID", "qvs-1"}, {"UUID", "u-unbound"}}},
      {"POST /api/localbind/send/captcha", {{"Account", "+86 138/0000=0000"}, {"UBID", "ub-1"}}},
      {"POST /api/localbind/valid", {{"Account", "+86 138/0000=0000"}, {"Code", *code}, {"UBID", "ub-1"}}},
      {"POST /api/localbind/valid", {{"Account", "+86 138/0000=0000"}, {"Code", "000000x"}, {"UBID", "ub-1"}}},
  };
  const auto got = bind_->ReceivedFields();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].method + " " + got[i].path, want[i].first);
    EXPECT_EQ(got[i].fields, want[i].second) << want[i].first;
  }
  // Every request fetched the key first, and no request carried a session.
  const auto reqs = cloud_.Requests();
  // Seven calls make 14 requests: the key fetches sit at even indexes, and the request that used
  // each key follows at the next odd one.
  ASSERT_EQ(reqs.size(), 2 * want.size());
  for (size_t i = 0; i < reqs.size(); i += 2) {
    EXPECT_EQ(reqs[i].path, "/api/key");
    EXPECT_FALSE(reqs[i + 1].HasHeader("X-TalvexID-SessionID"));
    EXPECT_TRUE(reqs[i + 1].cookies.empty());
    if (reqs[i + 1].method == "POST") {
      EXPECT_EQ(reqs[i + 1].Header("Content-Type"), "application/json");
    }
  }
}

TEST_F(BindTest, EqualValuesAreEncryptedAfreshEachTime) {
  bind_->AddIdentity("qvs-1");
  // One value goes into both fields. Only the success of the request matters here, not its answer.
  ASSERT_TRUE(DoCheckBind("qvs-1", "qvs-1"));
  const auto posts = cloud_.RequestsTo("/api/localbind/user/bindcheck");
  ASSERT_EQ(posts.size(), 1u);
  const auto body = nlohmann::json::parse(posts[0].body);
  // Random padding makes the two ciphertexts differ, so the body does not reveal that the values
  // are equal.
  EXPECT_NE(body.at("QVSID"), body.at("UUID"));
}

TEST_F(BindTest, AnUnreachableServerGivesTheNetworkError) {
  cloud_.Stop();
  for (const auto& op : Ops()) {
    auto st = op.run();
    ASSERT_FALSE(st) << op.name;
    EXPECT_TRUE(errno_::IsCoded(st.error(), errno_::ErrNetworkFail)) << op.name << ": " << st.error().Text();
  }
  // The loop has shown that this call fails, so the fallback is what is compared: it must be -1,
  // which no cooldown of zero or more can equal.
  EXPECT_EQ(DoSendResetCaptcha("ub-1", "a").value_or(kSendResetCaptchaFailed), -1);
}

TEST_F(BindTest, ServerRefusalsPassUnchanged) {
  for (const auto& op : Ops()) {
    // The same refusal is scripted for each path in turn, and its code must come back as the
    // matching error from the two checks as well as from the two code requests.
    cloud_.Respond(op.method, op.path, Reply::Failure(10007, "too fast"));
    auto st = op.run();
    ASSERT_FALSE(st) << op.name;
    EXPECT_TRUE(errno_::IsCoded(st.error(), errno_::ErrCaptchaTooFast)) << op.name << ": " << st.error().Text();
  }
}

TEST_F(BindTest, RequestFailuresAreNotMistakenForAnswers) {
  // The key request failing ends each request before it is sent.
  cloud_.InjectFault("GET", "/api/key", devcloud::Fault::WithStatus(401));
  for (const auto& op : Ops()) {
    auto st = op.run();
    ASSERT_FALSE(st) << op.name;
    EXPECT_TRUE(errno_::IsCoded(st.error(), errno_::ErrLoginExpired)) << op.name;
  }
  // Nothing reached the binding paths, so each error came from the key step.
  EXPECT_TRUE(bind_->ReceivedFields().empty());
}

TEST_F(BindTest, UndecodableAnswersGiveEachRequestsError) {
  // The two code requests end in the network error; the two checks return the decoding error.
  const std::map<std::string, bool> network_error = {{"DoCheckQVSID", false},
                                                     {"DoCheckBind", false},
                                                     {"DoSendResetCaptcha", true},
                                                     {"DoVerifyResetCaptcha", true}};
  // Well-formed objects with a member of the wrong type. The cooldown is a number, but 2147483648
  // is one more than a signed 32-bit integer can hold, so it must be refused rather than wrapped
  // to a negative value.
  const std::map<std::string, std::string> wrong_type = {{"DoCheckQVSID", R"({"Flag":"yes"})"},
                                                         {"DoCheckBind", R"({"UBID":1})"},
                                                         {"DoSendResetCaptcha", R"({"cd":2147483648})"},
                                                         {"DoVerifyResetCaptcha", R"({"flag":1})"}};
  for (const auto& op : Ops()) {
    for (const std::string& data : {std::string(), std::string("[]"), std::string("\"x\""), wrong_type.at(op.name)}) {
      cloud_.Respond(op.method, op.path, Reply::Success(data));
      auto st = op.run();
      ASSERT_FALSE(st) << op.name << " " << data;
      // Comparing with the table tests both directions: the two checks must also not report the
      // network error.
      EXPECT_EQ(errno_::IsCoded(st.error(), errno_::ErrNetworkFail), network_error.at(op.name))
          << op.name << " " << data << ": " << st.error().Text();
    }
  }
}

// Each reply spells its member in a different case from the replies in the test above, for example
// "CD" for "cd".
TEST_F(BindTest, ReplyMembersAreMatchedIgnoringLetterCase) {
  cloud_.Respond("GET", "/api/localbind/qvsid", Reply::Success(R"({"flag":true})"));
  cloud_.Respond("POST", "/api/localbind/user/bindcheck", Reply::Success(R"({"ubid":"ub-x"})"));
  cloud_.Respond("POST", "/api/localbind/send/captcha", Reply::Success(R"({"CD":17})"));
  cloud_.Respond("POST", "/api/localbind/valid", Reply::Success(R"({"FLAG":true})"));
  EXPECT_EQ(DoCheckQVSID("q").value_or(false), true);
  EXPECT_EQ(DoCheckBind("q", "u").value_or("?"), "ub-x");
  EXPECT_EQ(DoSendResetCaptcha("ub", "a").value_or(kSendResetCaptchaFailed), 17);
  EXPECT_EQ(DoVerifyResetCaptcha("ub", "a", "c").value_or(false), true);

  // Absent members read as their zero values.
  cloud_.Respond("GET", "/api/localbind/qvsid", Reply::Success("{}"));
  cloud_.Respond("POST", "/api/localbind/send/captcha", Reply::Success("{}"));
  EXPECT_EQ(DoCheckQVSID("q").value_or(true), false);
  // Zero here is a successful answer, distinct from the fallback of -1 that stands for failure.
  EXPECT_EQ(DoSendResetCaptcha("ub", "a").value_or(kSendResetCaptchaFailed), 0);
}

TEST_F(BindTest, TheKeyIsFetchedAfreshForEveryRequest) {
  bind_->AddIdentity("qvs-1");
  ASSERT_TRUE(DoCheckQVSID("qvs-1"));
  // The server changes its key: the next request must use the new one.
  auto other = std::make_shared<devcloud::ServerKey>();
  // The server now hands out a public key whose private half it does not use for decryption. The
  // reply data is a JSON string, hence the added quotes around the base64 of the PEM text.
  cloud_.Respond("GET", "/api/key", Reply::Success("\"" + devcloud::ServerKey::Base64Encode(other->PublicKeyPem()) + "\""));
  auto second = DoCheckQVSID("qvs-1");
  // With a remembered key this request would have succeeded as the first did, so its failure shows
  // that the new key was used.
  ASSERT_FALSE(second);
  EXPECT_TRUE(errno_::IsCoded(second.error(), errno_::ErrParamsFormat)) << second.error().Text();
  const auto got = bind_->ReceivedFields();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].fields.count("QVSID"), 1u);
  EXPECT_EQ(got[1].fields.count("QVSID"), 0u) << "encrypted with the new key, which this server cannot read";
  // One fetch per request, with none saved and none repeated.
  EXPECT_EQ(cloud_.RequestsTo("/api/key").size(), 2u);
}

}  // namespace
}  // namespace talvex::service::helper::testing

namespace talvex::service::helper::testing {
namespace {

TEST_F(BindTest, AValueTooLongForTheKeyIsRefusedBeforeSending) {
  // A 2048-bit key takes at most 245 bytes per value; a caller on the bus may send anything.
  const std::string huge(246, 'u');
  auto ubid = DoCheckBind("qvs-1", huge);
  ASSERT_FALSE(ubid);
  // The long value is the user in the call above and the code in this one, so the limit is checked
  // for different fields. Only the target paths must stay unused; a key fetch may still have
  // happened.
  auto flag = DoVerifyResetCaptcha("ub-1", "a", huge);
  ASSERT_FALSE(flag);
  EXPECT_TRUE(cloud_.RequestsTo("/api/localbind/user/bindcheck").empty());
  EXPECT_TRUE(cloud_.RequestsTo("/api/localbind/valid").empty());
  // 245 bytes still go through.
  bind_->Bind("qvs-1", std::string(245, 'u'), "ub-long");
  // The limit is 256 bytes less 11 of padding. The server finds the binding only if all 245 bytes
  // arrive intact.
  EXPECT_EQ(DoCheckBind("qvs-1", std::string(245, 'u')).value_or("?"), "ub-long");
}

}  // namespace
}  // namespace talvex::service::helper::testing
