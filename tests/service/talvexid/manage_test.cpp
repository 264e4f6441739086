// Account management through the account object against devcloud's account server.
#include <nlohmann/json.hpp>

#include "lib/rsa/rsa.h"
#include "service/talvexid/account_fixture.h"

namespace talvex::service::talvexid::testing {
namespace {

// One call that must fail for want of a session. The arguments are well formed, so that no
// argument check can be the reason for the refusal.
struct NoSessionCase {
  std::string method;
  std::vector<dc::Variant> args;
};

TEST_F(AccountTest, EveryRequestWithoutSessionIdIs7502AndSendsNothing) {
  // SignIn is left out on purpose: the object is on the bus, but the session holds no id.
  // GetRSAKey is not in the table because it works without a session.
  StartObject();
  const std::vector<NoSessionCase> cases = {
      {"Checkpwd", {dc::MakeString("pw")}},
      {"DeviceList", {dc::MakeInt32(1), dc::MakeInt32(10)}},
      {"DeviceRemove", {dc::MakeString("d1")}},
      {"ResetPassword", {dc::MakeString("a"), dc::MakeString("b")}},
      {"SendCode", {dc::MakeString("13900000000")}},
      {"UpdatePhoneEmail", {dc::MakeString("a"), dc::MakeString("b"), dc::MakeString("c"), dc::MakeString("d")}},
      {"UnBindPlatform", {dc::MakeString("wechat")}},
      {"MeteInfo", {}},
      {"SetPassword", {dc::MakeString("pw")}},
      {"LocalBindCheck", {dc::MakeString("uuid-1")}},
      {"BindLocalUUid", {dc::MakeString("uuid-1"), dc::MakeString("alice")}},
      {"UnBindLocalUUid", {dc::MakeString("ubid-1")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Coded(Call(c.method, c.args)), R"({"code":7502,"msg":"not login or login expired","data":null})")
        << c.method;
  }
  // Checked once after the loop, so it covers all the calls of the table together.
  EXPECT_TRUE(AccountRequests().empty());
}

TEST_F(AccountTest, CheckpwdGivesTheTokenAndAWrongPasswordIs7520WithTheServerData) {
  StartObject();
  SignIn();
  auto ok = Call("Checkpwd", {dc::MakeString(devcloud::AccountManage::kDefaultPassword)});
  // The reply is the token itself, not a JSON object around it. UpdatePhoneEmail takes it later as
  // its third argument.
  EXPECT_EQ(Str(ok).size(), 32u) << Str(ok);
  auto req = cloud_.RequestsTo("/api/daemon/checkpwd").at(0);
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  // The session id travels twice, as a header and as a cookie, and both must equal the one in the
  // shared record.
  EXPECT_EQ(req.Header("X-Talvexid-Sessionid"), sess_->Snapshot().SessionID);
  EXPECT_EQ(req.Cookie("X-TalvexID-SessionID"), sess_->Snapshot().SessionID);
  // The data object of the server's answer is passed on unchanged. The counter in it is the
  // server's: the second wrong password gives 2 where the first gave 1.
  EXPECT_EQ(Coded(Call("Checkpwd", {dc::MakeString("wrong")})), R"({"code":7520,"msg":"password error","data":{"times":1}})");
  EXPECT_EQ(Coded(Call("Checkpwd", {dc::MakeString("wrong")})), R"({"code":7520,"msg":"password error","data":{"times":2}})");
}

TEST_F(AccountTest, DeviceListSendsThePageAndAnswersPage) {
  StartObject();
  SignIn();
  // Twelve devices, d0 to d11, make the second page of ten a short one: it starts at index 10 and
  // holds d10 and d11, while total stays 12.
  for (int i = 0; i < 12; ++i) {
    devcloud::Device d;
    d.uid = "10001";
    d.id = "d" + std::to_string(i);
    d.hostName = "host-" + std::to_string(i);
    d.deviceType = 2;
    manage_->AddDevice(d);
  }
  auto r = Call("DeviceList", {dc::MakeInt32(2), dc::MakeInt32(10)});
  auto req = cloud_.RequestsTo("/api/daemon/devicelist").at(0);
  EXPECT_EQ(req.raw_query, "page_index=2&page_size=10");
  // The whole text is compared, so the order of the keys, the capital in "Page" and the empty
  // strings for fields never set are all part of what callers get.
  EXPECT_EQ(Str(r),
            R"({"list":[{"deviceCode":"","deviceModel":"","deviceType":2,"hostName":"host-10","id":"d10","osVersion":"","meridid":""},)"
            R"({"deviceCode":"","deviceModel":"","deviceType":2,"hostName":"host-11","id":"d11","osVersion":"","meridid":""}],)"
            R"("Page":{"page_index":2,"page_size":10,"total":12}})");
  // Removal, then an unknown device: the server's 2004.
  EXPECT_TRUE(Call("DeviceRemove", {dc::MakeString("d3")}).has_value());
  // 12 - 1 = 11. The second removal of the same id then finds nothing and is refused.
  EXPECT_EQ(manage_->Devices("10001").size(), 11u);
  EXPECT_EQ(Coded(Call("DeviceRemove", {dc::MakeString("d3")})), R"({"code":7504,"msg":"record not exist","data":null})");
}

TEST_F(AccountTest, SendCodeAnswersTheCoolDownAndASecondCodeTooSoonIs7513) {
  StartObject();
  SignIn();
  EXPECT_EQ(Str(Call("SendCode", {dc::MakeString("13911112222")})), R"({"cd":60})");
  // The body is compared as text: the address goes out under one key, whether it is a phone number
  // or an email.
  EXPECT_EQ(cloud_.RequestsTo("/api/daemon/sendcode").at(0).body, R"({"phone_or_email":"13911112222"})");
  // The same number again within the 60 seconds just announced by "cd". The refusal carries no
  // data, so the remaining time is not told.
  EXPECT_EQ(Coded(Call("SendCode", {dc::MakeString("13911112222")})),
            R"({"code":7513,"msg":"send captcha too fast","data":null})");
}

TEST_F(AccountTest, UpdatePhoneEmailChangesTheAccountAndAnExistingAddressIs7519WithData) {
  StartObject();
  SignIn();
  // The change needs two proofs: the token that Checkpwd gives for the password, and the code sent
  // to the new address. Both must be fetched before the update.
  const std::string token = Str(Call("Checkpwd", {dc::MakeString(devcloud::AccountManage::kDefaultPassword)}));
  ASSERT_EQ(Str(Call("SendCode", {dc::MakeString("new@example.com")})), R"({"cd":60})");
  // A code that was never sent becomes an empty string, so the update below fails its expectation
  // instead of the test reading an empty optional.
  const std::string code = manage_->SentCode("new@example.com").value_or("");
  // A wrong code first: the server's 10006.
  EXPECT_EQ(Coded(Call("UpdatePhoneEmail", {dc::MakeString("new@example.com"), dc::MakeString("000"),
                                            dc::MakeString(token), dc::MakeString("k")})),
            R"({"code":7521,"msg":"code check error","data":null})");
  // The token is the one already used with the wrong code: a failed code check does not use it up.
  auto r = Call("UpdatePhoneEmail",
                {dc::MakeString("new@example.com"), dc::MakeString(code), dc::MakeString(token), dc::MakeString("k")});
  EXPECT_EQ(Str(r), R"({"phone_or_email":"new@example.com"})");
  EXPECT_EQ(accounts_->FindAccount("10001")->email, "new@example.com");

  // Gives the number to another account, so that the server has a conflict to report at the
  // update.
  manage_->TakeContact("13900001111", "other");
  // Without a cool-down the second SendCode of this test cannot be refused with 7513 for coming
  // too soon.
  manage_->SetCooldown(0s);
  const std::string token2 = Str(Call("Checkpwd", {dc::MakeString(devcloud::AccountManage::kDefaultPassword)}));
  // The server sends a code even to a number that is taken. The conflict comes out at the update,
  // with the number in data.
  ASSERT_TRUE(Call("SendCode", {dc::MakeString("13900001111")}).has_value());
  EXPECT_EQ(Coded(Call("UpdatePhoneEmail", {dc::MakeString("13900001111"),
                                            dc::MakeString(manage_->SentCode("13900001111").value_or("")),
                                            dc::MakeString(token2), dc::MakeString("k")})),
            R"({"code":7519,"msg":"phone or email exist","data":{"phone_or_email":"13900001111"}})");
}

TEST_F(AccountTest, UnBindPlatformTakesOnlyWechatExactly) {
  StartObject();
  SignIn();
  // The name becomes part of the request path, so it must match to the letter: other case, another
  // platform, and a name that begins correctly but goes on with path segments are all refused
  // before a request is built.
  for (const char* name : {"WeChat", "WECHAT", "weibo", "wechat/../x"}) {
    EXPECT_EQ(Coded(Call("UnBindPlatform", {dc::MakeString(name)})),
              R"({"code":7501,"msg":"params format error","data":null})")
        << name;
  }
  EXPECT_TRUE(AccountRequests().empty());
  auto r = Call("UnBindPlatform", {dc::MakeString("wechat")});
  // The text after << is evaluated when the expectation fails and not otherwise, so error() is not
  // touched on a good reply.
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  auto reqs = AccountRequests();
  ASSERT_EQ(reqs.size(), 1u);
  // The platform name is the last segment of the path, and the body stays empty.
  EXPECT_EQ(reqs[0].target, "/api//daemon/unbindplatform/wechat");
  EXPECT_EQ(reqs[0].body, "");
}

TEST_F(AccountTest, MeteInfoWritesTheProfileInItsOwnKeyOrder) {
  StartObject();
  SignIn();
  // FindAccount's result is copied, changed and handed back with UpdateAccount, which makes the
  // server use the new values.
  auto a = *accounts_->FindAccount("10001");
  a.phone = "13912345678";
  a.email = "demo@example.com";
  a.nickname = "Demo";
  accounts_->UpdateAccount(a);
  EXPECT_EQ(Str(Call("MeteInfo")),
            R"({"region":"CN","username":"demo","nickname":"Demo","phoneNumber":"13912345678","email":"demo@example.com",)"
            R"("profileImage":"","passwordEmpty":false,"encryptPhoneNumber":"139****78","encryptEmail":"dem****om"})");
  // A failure of any kind is a network error for this method.
  cloud_.InjectFault("GET", "/api/daemon/meteinfo", devcloud::Fault::WithStatus(401), 1);
  // The same status 401 is reported by SetPassword as 7502, an expired login. A caller of MeteInfo
  // cannot tell the two apart.
  EXPECT_EQ(Coded(Call("MeteInfo")), R"({"code":7506,"msg":"network error","data":null})");
}

TEST_F(AccountTest, ServerCodesReachTheCallerCoded) {
  StartObject();
  SignIn();
  struct Case {
    int server_code;
    std::string data;
    std::string want;
  };
  // The caller sees the object's own code and text, not the server's "refused": 10016 becomes
  // 7520, for example. Data of the server is kept as it is, and missing data becomes null.
  const std::vector<Case> cases = {
      {10016, R"({"times":3})", R"({"code":7520,"msg":"password error","data":{"times":3}})"},
      {10022, R"({"phone":"139"})", R"({"code":7519,"msg":"phone or email exist","data":{"phone":"139"}})"},
      {10007, "", R"({"code":7513,"msg":"send captcha too fast","data":null})"},
      {10001, "", R"({"code":7501,"msg":"params format error","data":null})"},
  };
  for (const auto& c : cases) {
    cloud_.Respond("POST", "/api/daemon/setpassword", devcloud::Reply::Failure(c.server_code, "refused", c.data));
    EXPECT_EQ(Coded(Call("SetPassword", {dc::MakeString("x")})), c.want) << c.server_code;
  }
  // The fault takes precedence over the answer set in the loop for the same path. Otherwise this
  // call would still get the 7501 of the last case.
  cloud_.InjectFault("POST", "/api/daemon/setpassword", devcloud::Fault::WithStatus(401), 1);
  EXPECT_EQ(Coded(Call("SetPassword", {dc::MakeString("x")})),
            R"({"code":7502,"msg":"not login or login expired","data":null})");
}

TEST_F(AccountTest, PasswordsChangeWithResetAndSet) {
  StartObject();
  SignIn();
  EXPECT_EQ(Coded(Call("ResetPassword", {dc::MakeString("bad"), dc::MakeString("n1")})),
            R"({"code":7520,"msg":"password error","data":{"times":1}})");
  ASSERT_TRUE(Call("ResetPassword", {dc::MakeString(devcloud::AccountManage::kDefaultPassword), dc::MakeString("n1")})
                  .has_value());
  // The first attempt failed on the old password and changed nothing; this one gave the right old
  // password, and the server now holds the new one.
  EXPECT_EQ(manage_->Password("10001"), "n1");
  // Encrypted with the key GetRSAKey hands out: the server takes it decrypted.
  const std::string pem = Str(Call("GetRSAKey"));
  // The caller does the encryption. SetPassword forwards the text it is given, as the body check
  // below shows.
  auto enc = lib::rsa::KeyHolder(pem).EncryptString("n2");
  ASSERT_TRUE(enc.has_value());
  ASSERT_TRUE(Call("SetPassword", {dc::MakeString(*enc)}).has_value());
  EXPECT_EQ(manage_->Password("10001"), "n2");
  EXPECT_EQ(cloud_.RequestsTo("/api/daemon/setpassword").at(0).body, R"({"password":")" + *enc + R"("})");
}

TEST_F(AccountTest, GetRSAKeyNeedsNoSessionAndSendsTheReferrerWithoutPath) {
  StartObject();
  // The address gets a path here, so that the Referer can be told apart from the address itself:
  // the path must be missing from it.
  infrastructure::config::SetDefault("TALVEXID_OAUTH_URI", cloud_.BaseURL() + "/base");
  // The key travels as a JSON string that holds the Base64 of the PEM text, so the object has two
  // layers to undo before it can return the PEM.
  cloud_.Route("GET", devcloud::DevCloud::Exact("/base/api/key"), [this](const devcloud::Request&) {
    return devcloud::Reply::Success(nlohmann::json(lib::rsa::Base64Encode(key_->PublicKeyPem())).dump());
  });
  auto r = Call("GetRSAKey");
  std::string pem = Str(r);
  EXPECT_EQ(pem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u) << pem;
  // Compares the PEM blocks alone, so that text around them makes no difference.
  EXPECT_EQ(lib::rsa::FirstPEMBlock(pem), lib::rsa::FirstPEMBlock(key_->PublicKeyPem()));
  auto req = cloud_.RequestsTo("/base/api/key").at(0);
  EXPECT_EQ(req.Header("Referer"), cloud_.BaseURL());
  EXPECT_FALSE(req.HasHeader("X-TalvexID-SessionID"));

  // Not PEM: "system error" (code 7500); an address without "//": an error, no crash, no request.
  cloud_.Route("GET", devcloud::DevCloud::Exact("/base/api/key"), [](const devcloud::Request&) {
    // JSON and Base64 are both valid, so what fails is the check of the decoded text.
    return devcloud::Reply::Success(nlohmann::json(lib::rsa::Base64Encode("not a key")).dump());
  });
  EXPECT_EQ(Coded(Call("GetRSAKey")), R"({"code":7500,"msg":"system error","data":null})");
  // Forgets the requests made so far, so that the empty list at the end speaks for the next call
  // alone.
  cloud_.ClearRequests();
  infrastructure::config::SetDefault("TALVEXID_OAUTH_URI", "id.example.com/base");
  auto bad = Call("GetRSAKey");
  ASSERT_FALSE(bad.has_value());
  // Looks for the code and not the whole text, which leaves the wording of this error open.
  EXPECT_NE(bad.error().Text().find("\"code\":7500"), std::string::npos) << bad.error().Text();
  EXPECT_TRUE(cloud_.Requests().empty());
}

// Works on the fixture's key pair alone; the account object is not started. RSA encryption with
// random padding gives a new ciphertext each time, so tests must decrypt a field before they
// compare it.
TEST_F(AccountTest, EncryptingTheSameIdentifierTwiceDiffers) {
  lib::rsa::KeyHolder key(key_->PublicKeyPem());
  auto a = key.EncryptString("qvs-0123456789");
  auto b = key.EncryptString("qvs-0123456789");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(key_->DecryptBase64(*a), "qvs-0123456789");
  EXPECT_EQ(key_->DecryptBase64(*b), "qvs-0123456789");
}

}  // namespace
}  // namespace talvex::service::talvexid::testing
