// devcloud's open-API unlock: its grants read back through the helper's own decoder and verifier.
#include "devcloud/unlock.h"

#include <gtest/gtest.h>

#include <string>

#include <httplib.h>

#include "devcloud/account_server.h"
#include "devcloud/accounts.h"
#include "infrastructure/signinfo/signinfo.h"
#include "support/devcloud_test.h"

namespace talvex::tools::devcloud {
namespace {

namespace signinfo = infrastructure::signinfo;

// Two different hardware IDs of 64 hex digits each, so that a grant for one can be tried against
// the other.
constexpr char kH1[] = "dedcf0b5967f6cf3440022fdc31d3a54d703ffda7b4355c94f8d58a7a55b0ca9";
constexpr char kH2[] = "72aa4808699abde67d504f246db7d1663f3ee878daf52d50d53d7186cd9858ac";

class UnlockTest : public test::DevCloudTest {
 protected:
  std::vector<signinfo::Bytes> TrustedCA() {
    auto der = signinfo::FirstPEMBlock(unlock_->CACertificatePem());
    EXPECT_TRUE(der.has_value());
    // If the PEM does not decode, the check above has failed already and an empty entry is
    // returned, so no missing value is read.
    return {der.value_or(signinfo::Bytes{})};
  }
  std::shared_ptr<Accounts> accounts_ = InstallAccounts(cloud_);
  std::shared_ptr<AccountServer> server_ = InstallAccountServer(cloud_, accounts_);
  std::shared_ptr<Unlock> unlock_ = Unlock::Install(cloud_, server_);
};

TEST_F(UnlockTest, GrantRoundTripsThroughTheHelpersDecoderAndVerifier) {
  const auto grant = unlock_->Grant(kH1);
  auto info = signinfo::DecodeSignInfo(grant);
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  ASSERT_TRUE(info->header.has_value());
  const auto* cert = info->header->subjects.Get("certificate");
  const auto* sig = info->header->subjects.Get("signature");
  ASSERT_TRUE(cert != nullptr && sig != nullptr);
  // The body is the certificate followed directly by the signature with nothing left over: with a
  // 700-byte certificate the signature starts at offset 700, and the two sizes add up to the
  // body's length.
  EXPECT_EQ(cert->offset, 0);
  EXPECT_EQ(sig->offset, cert->size);
  EXPECT_EQ(static_cast<size_t>(cert->size + sig->size), info->body.size());

  const std::string h1 = kH1;
  // The machine ID to verify against is the hardware ID written twice, 128 characters for a
  // 64-digit ID, though Grant takes it once.
  auto ok = signinfo::VerifySignInfo(TrustedCA(), grant, signinfo::AsBytes(h1 + h1));
  EXPECT_TRUE(ok.has_value()) << ok.error().Text();
  // Another machine's ID does not verify; nor does a CA other than devcloud's.
  const std::string h2 = kH2;
  EXPECT_FALSE(signinfo::VerifySignInfo(TrustedCA(), grant, signinfo::AsBytes(h2 + h2)).has_value());
  // A second Unlock has a CA of its own, and the right machine ID is kept so the CA is the one
  // thing that differs.
  Unlock other(nullptr);
  auto foreign = signinfo::FirstPEMBlock(other.CACertificatePem());
  ASSERT_TRUE(foreign.has_value());
  EXPECT_FALSE(signinfo::VerifySignInfo({*foreign}, grant, signinfo::AsBytes(h1 + h1)).has_value());
}

TEST_F(UnlockTest, UnlockAnswersTheGrantForThePostedHardwareIDToAKnownToken) {
  unlock_->AllowToken("at-1");
  httplib::Client http(cloud_.BaseURL());
  // The extra fields show that id is picked out of a larger hardware description.
  const std::string hw = std::string(R"({"cpu":"x","id":")") + kH2 + R"(","memory":1})";
  // Refused: no token, an unknown token.
  for (const char* token : {"", "nope"}) {
    auto r = http.Post("/unlock/v1", {{"Access-Token", token}}, hw, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << token;
    EXPECT_EQ(r->body, "denied");
  }
  // The token is a known one, so the 400 is about the id being a number instead of a string.
  auto bad = http.Post("/unlock/v1", {{"Access-Token", "at-1"}}, R"({"id":7})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);

  // Below a base path too.
  auto r = http.Post("/v1/unlock/v1", {{"Access-Token", "at-1"}}, hw, "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const std::string h2 = kH2;
  auto ok = signinfo::VerifySignInfo(TrustedCA(), signinfo::AsBytes(r->body), signinfo::AsBytes(h2 + h2));
  EXPECT_TRUE(ok.has_value()) << ok.error().Text();
  // Four posts leave one entry: the two denied and the malformed one are not recorded.
  EXPECT_EQ(unlock_->Granted(), std::vector<std::string>{kH2});
}

}  // namespace
}  // namespace talvex::tools::devcloud
