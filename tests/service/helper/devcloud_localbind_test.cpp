// The account server stand-in must refuse what the real one would: a registration text that is not
// the 86-byte layout, fields that do not decrypt, members that are missing.
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "infrastructure/errno/coded_error.h"
#include "infrastructure/utils/http.h"
#include "lib/rsa/rsa.h"
#include "service/helper/fixture.h"

namespace talvex::service::helper::testing {
namespace {

namespace errno_ = talvex::infrastructure::errno_;
namespace utils = talvex::infrastructure::utils;

using DevCloudLocalBindTest = AccountServerTest;

// Builds the plaintext that the refusal cases damage. Bytes 0 to 15 are the UUID, 16 is '@', 17 to
// 20 hold the time, 21 is '@' and 22 to 85 are the 64 digits of kMachineID: 16 + 1 + 4 + 1 + 64 =
// 86. Byte 6 is 0x4f for version 4 in its high nibble, and byte 8 is 0xbf for variant bits 10.
// Offsets used in the cases below rest on this layout.
std::string ValidText() {
  std::string p(16, '\x11');
  p[6] = '\x4f';
  p[8] = '\xbf';
  // The length 4 must be given, because the text starts with NUL and would otherwise become an
  // empty string.
  return p + "@" + std::string("\x00\x00\x00\x01", 4) + "@" + kMachineID;
}

TEST_F(DevCloudLocalBindTest, RegistrationChecksTheDecryptedLayout) {
  const auto encrypt = [this](const std::string& text) {
    return lib::rsa::Base64Encode(lib::rsa::Encrypt(text, key_->PublicKeyPem()).value());
  };
  // One departure from a body that would be accepted. A case changes a single thing, so a refusal
  // can be put down to it: replacing byte 85 turns the last digit 'f' into 'F', and 0xff at byte 8
  // sets the variant bits to 11.
  struct Case {
    std::string what;
    std::function<void(nlohmann::json&)> change;
    bool accepted;
  } cases[] = {
      {"the layout", [](nlohmann::json&) {}, true},
      {"85 bytes", [&](nlohmann::json& b) { b["MachineID"] = encrypt(ValidText().substr(0, 85)); }, false},
      {"87 bytes", [&](nlohmann::json& b) { b["MachineID"] = encrypt(ValidText() + "0"); }, false},
      {"version 3", [&](nlohmann::json& b) { b["MachineID"] = encrypt(ValidText().replace(6, 1, "\x3f")); }, false},
      {"variant 11", [&](nlohmann::json& b) { b["MachineID"] = encrypt(ValidText().replace(8, 1, "\xff")); }, false},
      {"first separator", [&](nlohmann::json& b) { b["MachineID"] = encrypt(ValidText().replace(16, 1, "#")); }, false},
      {"second separator", [&](nlohmann::json& b) { b["MachineID"] = encrypt(ValidText().replace(21, 1, "#")); },
       false},
      {"upper-case ID", [&](nlohmann::json& b) { b["MachineID"] = encrypt(ValidText().replace(85, 1, "F")); }, false},
      {"not hexadecimal", [&](nlohmann::json& b) { b["MachineID"] = encrypt(ValidText().replace(40, 1, "g")); },
       false},
      {"not encrypted", [](nlohmann::json& b) { b["MachineID"] = lib::rsa::Base64Encode(ValidText()); }, false},
      {"not base64", [](nlohmann::json& b) { b["MachineID"] = "%%%"; }, false},
      {"no Name", [](nlohmann::json& b) { b.erase("Name"); }, false},
      {"SerialNumber not a string", [](nlohmann::json& b) { b["SerialNumber"] = 5; }, false},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so that an erased or altered member doesn't carry over to the next
    // one.
    nlohmann::json body = {{"MachineID", encrypt(ValidText())}, {"Name", "h"}, {"SerialNumber", "s"}};
    c.change(body);
    auto got = utils::HTTPCall("POST", cloud_.BaseURL() + "/api/localbind/qvsid", nullptr, nullptr, &body, nullptr);
    if (c.accepted) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().Text();
      EXPECT_NE(nlohmann::json::parse(*got).value("QVSID", ""), "") << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_TRUE(errno_::IsCoded(got.error(), errno_::ErrParamsFormat)) << c.what << ": " << got.error().Text();
    }
  }
  // Just the first case is accepted, so one record means that none of the refused bodies was
  // registered along the way.
  EXPECT_EQ(bind_->Registrations().size(), 1u);
}

TEST_F(DevCloudLocalBindTest, BindingRequestsRefuseFieldsThatDoNotDecrypt) {
  const std::string enc = lib::rsa::Base64Encode(lib::rsa::Encrypt("x", key_->PublicKeyPem()).value());
  // This QVSID is a fixed text that was not produced with the server's key, in contrast to enc.
  const nlohmann::json query = {{"QVSID", "bm90IGVuY3J5cHRlZA=="}};
  auto got = utils::HTTPCall("GET", cloud_.BaseURL() + "/api/localbind/qvsid", nullptr, &query, nullptr, nullptr);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errno_::IsCoded(got.error(), errno_::ErrParamsFormat));

  // One good field beside a bad one: a server that stopped checking after Account would let this
  // request through.
  const nlohmann::json half = {{"Account", enc}, {"UBID", "plain"}};
  got = utils::HTTPCall("POST", cloud_.BaseURL() + "/api/localbind/send/captcha", nullptr, nullptr, &half, nullptr);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errno_::IsCoded(got.error(), errno_::ErrParamsFormat));

  // An identity the server never issued cannot be checked for a binding.
  const nlohmann::json unknown = {{"QVSID", enc}, {"UUID", enc}};
  // Both fields decrypt here, so the request passes the format check and fails on the identity
  // itself. That is why the expected error is ErrParamInvalid and not ErrParamsFormat.
  got = utils::HTTPCall("POST", cloud_.BaseURL() + "/api/localbind/user/bindcheck", nullptr, nullptr, &unknown, nullptr);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errno_::IsCoded(got.error(), errno_::ErrParamInvalid));
}

}  // namespace
}  // namespace talvex::service::helper::testing
