// Device unlock end to end: the daemon asks devcloud's open API for a grant and hands it to the real
// helper, which trusts devcloud's test CA through its root tree, checks the caller with polkit (a
// python3-dbusmock stand-in on the test system bus) and announces DeveloperMode; the account
// object follows with DeviceUnlocked.
#include <string>

#include "cmd/talvex-talvexid-daemon/harness.h"
#include "devcloud/unlock.h"

namespace talvex::test::daemon {
namespace {

constexpr char kPolkitName[] = "org.freedesktop.PolicyKit1";
constexpr char kUserAdmin[] = "com.talvex.daemon.accounts.user-administration";

class DeviceUnlockTest : public DaemonHarness {
 protected:
  DeviceUnlockTest() : unlock_(tools::devcloud::Unlock::Install(cloud_, server_)) {
    // A machine with an executable verifier (developer mode off) that trusts devcloud's CA.
    machine_.WriteRoot("/dev/elf_verifier", "");
    machine_.WriteRoot("/usr/share/ca-certificates/talvex/certs/devcloud.crt", unlock_->CACertificatePem());
    polkit_ = std::make_unique<ChildProcess>(ChildProcess::Options{
        {"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "polkitd"},
        {{"DBUS_SYSTEM_BUS_ADDRESS", system_.address()}},
        {},
        work_.path() / "polkit.out"});
    EXPECT_TRUE(WaitFor([&] { return system_.HasOwner(kPolkitName); }, kWait)) << Slurp(work_.path() / "polkit.out");
    auto c = dc::Connection::OpenPrivate(dc::Connection::Bus::System);
    EXPECT_TRUE(c.has_value());
    auto r = (*c)->Call(kPolkitName, "/org/freedesktop/PolicyKit1/Authority", "org.freedesktop.DBus.Mock",
                        "SetAllowed", {dc::MakeStrings({kUserAdmin})}, kWait);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
  }

  void SignedIn() {
    const std::string sid = server_->OpenSession(kUID);
    const std::string token = accounts_->IssueToken(kUID);
    ASSERT_TRUE(infrastructure::keyring::Set(kSessionService, kSessionUser, StoredSessionJSON(sid, token, false)));
    StartReadyDaemon();
    ASSERT_TRUE(IsLogin()) << Output();
  }

  std::shared_ptr<tools::devcloud::Unlock> unlock_;
  std::unique_ptr<ChildProcess> polkit_;
};

TEST_F(DeviceUnlockTest, UnlockDeviceEndsWithDeviceUnlockedThroughTheHelper) {
  SignedIn();
  ASSERT_EQ(AccountProperty("DeviceUnlocked").value_or(dc::Variant()).Get<bool>(), false);
  auto r = CallAccount("UnlockDevice");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  auto change = signals_->Wait([](const dc::Message& m) { return AccountChange(m, "DeviceUnlocked").has_value(); });
  ASSERT_TRUE(change) << Output() << Slurp(work_.path() / "helper.log");
  EXPECT_EQ(AccountChange(*change, "DeviceUnlocked")->Get<bool>(), true);
  EXPECT_EQ(AccountProperty("DeviceUnlocked").value_or(dc::Variant()).Get<bool>(), true);

  // The grant went to this machine's hardware ID with the account service's access token.
  auto reqs = cloud_.RequestsTo("/v1/unlock/v1");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].Header("Access-Token").empty());
  EXPECT_EQ(unlock_->Granted(), std::vector<std::string>{hw::ReadFixture(kMachine, "expected-id.txt")});
  // Unlocked already: nothing more is sent.
  ASSERT_TRUE(CallAccount("UnlockDevice").has_value());
  EXPECT_EQ(cloud_.RequestsTo("/v1/unlock/v1").size(), 1u);
}

TEST_F(DeviceUnlockTest, UnlockWhileSignedOutIsTheNotLoginText) {
  StartReadyDaemon();
  auto r = CallAccount("UnlockDevice");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "1002: not login");
  EXPECT_TRUE(cloud_.RequestsTo("/v1/unlock/v1").empty());
}

}  // namespace
}  // namespace talvex::test::daemon
