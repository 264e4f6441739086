// devcloud's application services as a client sees them over HTTP: the message queue with its
// control route, grants and the object endpoint's checks.
#include <openssl/evp.h>

#include <httplib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devcloud/accounts.h"
#include "devcloud/app_cloud.h"
#include "devcloud/devcloud.h"

namespace talvex::tools::devcloud {
namespace {

using nlohmann::json;

json Envelope(const httplib::Result& r) {
  if (!r) return nullptr;
  return json::parse(r->body, nullptr, false);
}

std::string Base64Md5(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  // Base64 of the 16-byte MD5 digest takes 24 characters plus the NUL that EVP_EncodeBlock
  // appends, so 64 bytes leave room; n excludes that NUL.
  unsigned char out[64] = {};
  int n = EVP_EncodeBlock(out, digest, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// Member initializers run in declaration order: accounts_ needs cloud_, apps_ needs both, and
// token_ and auth_ need the accounts service, so reordering the fields would use unbuilt objects.
class AppCloudTest : public ::testing::Test {
 protected:
  DevCloud cloud_;
  std::shared_ptr<Accounts> accounts_ = InstallAccounts(cloud_);
  std::shared_ptr<AppCloud> apps_ = InstallAppCloud(cloud_, accounts_);
  httplib::Client http_{cloud_.BaseURL()};
  std::string token_ = accounts_->IssueToken("10001");
  httplib::Headers auth_{{"token", token_}};
};

TEST_F(AppCloudTest, MessagesAfterTheGivenIdOnlyForTheTokensAccount) {
  auto posted = Envelope(http_.Post("/devcloud/messages", R"({"uid":"10001","message":{"content_type":1}})",
                                    "application/json"));
  EXPECT_EQ(posted["data"]["msgid"], "1");
  // The first message came through the control route and this one through the object, yet both get
  // ids from one sequence, 1 then 2.
  apps_->PostMessage("10001", {{"content_type", 2}});
  auto all = Envelope(http_.Get("/api/v0/msg/client", httplib::Params{{"seqid", "0"}}, auth_));
  ASSERT_EQ(all["data"].size(), 2u);
  EXPECT_EQ(all["data"][0]["to_uid"], "o-10001");
  EXPECT_EQ(all["data"][1]["msgid"], "2");
  // seqid is an exclusive bound: after 0 come messages 1 and 2, after 2 nothing, and nothing is
  // reported as code 2004 instead of an empty list.
  auto rest = Envelope(http_.Get("/api/v0/msg/client", httplib::Params{{"seqid", "2"}}, auth_));
  EXPECT_EQ(rest, (json{{"result", false}, {"code", 2004}, {"msg", "record not exist"}}));
  auto other = http_.Get("/api/v0/msg/client", httplib::Params{{"seqid", "0"}}, httplib::Headers{{"token", "forged"}});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 401);
}

TEST_F(AppCloudTest, TheObjectEndpointChecksSignatureAndDigest) {
  auto grant = Envelope(http_.Get("/api/v0/app/acl",
                                  httplib::Params{{"bin_path", "/usr/bin/a"}, {"key", "k"}, {"method", "put"}, {"md5", ""}},
                                  auth_));
  ASSERT_EQ(grant["data"]["uss"], 4);
  const std::string url = grant["data"]["acl"]["sign_url"];
  // http_ already holds the base address, so it is cut off the signed URL to leave path and query.
  const std::string target = url.substr(cloud_.BaseURL().size());
  const std::string object = AppCloud::ObjectPath("10001", "/usr/bin/a", "k");
  EXPECT_EQ(target.rfind(object + "?Signature=", 0), 0u) << target;

  // A 404 and not a 403 means the signature was accepted; the URL granted for put also serves this
  // GET.
  auto missing = http_.Get(target);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  auto wrong_digest = http_.Put(target, httplib::Headers{{"Content-MD5", Base64Md5("other")}}, "data", "text/plain");
  ASSERT_TRUE(wrong_digest);
  EXPECT_EQ(wrong_digest->status, 400);
  // The digest matches the body here, so the refusal is down to the signature.
  auto forged = http_.Put(object + "?Signature=0", httplib::Headers{{"Content-MD5", Base64Md5("data")}}, "data",
                          "text/plain");
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 403);
  // Neither refused upload may leave an object behind; this has to be checked before the accepted
  // put below.
  EXPECT_FALSE(apps_->StoredObject("10001", "/usr/bin/a", "k").has_value());

  auto stored = http_.Put(target, httplib::Headers{{"Content-MD5", Base64Md5("data")}}, "data", "text/plain");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 200);
  auto back = http_.Get(target);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->body, "data");
  EXPECT_EQ(back->get_header_value("Content-MD5"), Base64Md5("data"));
}

}  // namespace
}  // namespace talvex::tools::devcloud
