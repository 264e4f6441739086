/*
 * Checks how a server address is cut down to a referrer and how the account server's RSA public
 * key is fetched. DevCloud plays the server: a test sets the reply for a method and path, calls
 * DoGetRSAKey with the server's address, then checks the returned key and, where it matters, the
 * recorded request. The key pairs come from PEM fixtures in the source tree.
 */
#include "infrastructure/bind_core/rsa_key.h"

#include <string>

#include <gtest/gtest.h>

#include "devcloud/devcloud.h"
#include "infrastructure/base/file.h"
#include "infrastructure/config/settings.h"
#include "lib/rsa/rsa.h"

namespace bind_core = talvex::infrastructure::bind_core;
namespace rsa = talvex::lib::rsa;
using talvex::tools::devcloud::DevCloud;
using talvex::tools::devcloud::Reply;

namespace {

std::string Key(const std::string& name) {
  // A fixture that cannot be read gives an empty string instead of an error.
  return talvex::infrastructure::base::ReadFile(std::string(TALVEX_SOURCE_DIR) + "/tests/lib/rsa/fixtures/" + name)
      .value_or("");
}

// The server's answer: the PEM text in base64, as a JSON string.
Reply KeyReply(const std::string& pem) { return Reply::Success("\"" + rsa::Base64Encode(pem) + "\""); }

}  // namespace

TEST(Referrer, KeepsSchemeAndHostOnly) {
  // The port is kept, and everything from the first slash after the host is dropped, including a
  // later double slash.
  struct Case {
    std::string address, referrer;
  } cases[] = {
      {"https://id.example", "https://id.example"},
      {"https://id.example:8443/base/path", "https://id.example:8443"},
      {"http://127.0.0.1:9/", "http://127.0.0.1:9"},
      {"https://id.example/a//b", "https://id.example"},
  };
  for (const auto& c : cases) {
    auto got = bind_core::Referrer(c.address);
    ASSERT_TRUE(got) << c.address;
    EXPECT_EQ(*got, c.referrer);
  }
  EXPECT_FALSE(bind_core::Referrer("id.example/api"));
}

TEST(DoGetRSAKey, FetchesTheKeyWithTheReferrerAndTheKeyEncrypts) {
  DevCloud cloud;
  const std::string pub = Key("a-public.pem");
  // The root path answers too, so a fetch that lost the /account prefix would still get a key and
  // be caught by the path check below.
  cloud.Respond("GET", "/api/key", KeyReply(pub));
  const std::string base = cloud.BaseURL() + "/account";
  cloud.Respond("GET", "/account/api/key", KeyReply(pub));

  auto key = bind_core::DoGetRSAKey(base);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(*key, pub);
  auto req = cloud.LastRequest();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->path, "/account/api/key");
  EXPECT_EQ(req->Header("Referer"), cloud.BaseURL());  // the path is dropped
  EXPECT_FALSE(req->HasHeader("X-TalvexID-SessionID"));

  // The fetched key is usable as it comes.
  auto cipher = rsa::KeyHolder(*key).EncryptString("identity");
  ASSERT_TRUE(cipher);
  // The cipher text is base64, so it is decoded before the private half of the same pair decrypts
  // it.
  EXPECT_EQ(*rsa::Decrypt(*rsa::Base64Decode(*cipher), Key("a-private.pem")), "identity");
}

TEST(DoGetRSAKey, UsesTheAccountServerOfTheSettings) {
  DevCloud cloud;
  cloud.Respond("GET", "/api/key", KeyReply(Key("b-public.pem")));
  // The call without an argument takes its address from this setting, so it must be set first.
  talvex::infrastructure::config::SetDefault("TALVEXID_OAUTH_URI", cloud.BaseURL());
  auto key = bind_core::DoGetRSAKey();
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(*key, Key("b-public.pem"));
}

TEST(DoGetRSAKey, Failures) {
  DevCloud cloud;
  struct Case {
    const char* what;
    Reply reply;
  } cases[] = {
      {"payload not base64", Reply::Success("\"*** not base64 ***\"")},
      {"server refuses", Reply::Failure(10001, "nope")},
      {"server error status", Reply::Status(500, "")},
  };
  for (const auto& c : cases) {
    // The cases share one address, so the reply is set anew before each call.
    cloud.Respond("GET", "/api/key", c.reply);
    EXPECT_FALSE(bind_core::DoGetRSAKey(cloud.BaseURL())) << c.what;
  }
  // An address without "//" fails without any request.
  cloud.ClearRequests();
  EXPECT_FALSE(bind_core::DoGetRSAKey("127.0.0.1"));
  EXPECT_TRUE(cloud.Requests().empty());
}
