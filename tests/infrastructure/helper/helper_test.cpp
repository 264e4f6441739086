// The helper client: module caches in the harness keyring, the file utilities, and the bus calls
// against small stand-ins of the helper and the account object on private buses.
#include "infrastructure/helper/helper.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infrastructure/dbus_conn/connection.h"
#include "infrastructure/dbus_conn/variant.h"
#include "infrastructure/keyring/keyring.h"
#include "support/bus.h"
#include "support/temp_dir.h"

namespace talvex::infrastructure::helper {
namespace {

namespace dc = dbus_conn;

// Gives each test its own session bus and keyring, so entries saved by one test cannot be seen by
// another.
class LocalCacheTest : public ::testing::Test {
 protected:
  LocalCacheTest() {
    // The cache functions take no bus argument, so the bus has to be exported before the keyring
    // and the code under test look for it.
    bus_.Export();
    keyring_ = std::make_unique<test::TestKeyring>(bus_);
  }
  // Declared before the keyring so that it is destroyed after it; the keyring never outlives its
  // bus.
  test::TestBus bus_{test::TestBus::Kind::Session};
  std::unique_ptr<test::TestKeyring> keyring_;
};

TEST_F(LocalCacheTest, SaveWritesOneEntryPerModuleAndAccountAndLoadReadsItBack) {
  // The data mixes a zero byte, bytes that are not UTF-8, and characters with a meaning in JSON,
  // so it survives only if it is encoded before it goes into the entry.
  const LocalCache dock{"1714557600123", {0x00, 0x01, 0xfe, 0xff, '{', '"'}};
  const LocalCache power{"v2", {'o', 'n'}};
  ASSERT_TRUE(SaveLocalCache("dock", 42, dock));
  ASSERT_TRUE(SaveLocalCache("power", 42, power));
  // Same module, other account, different content: a key that left out the account would overwrite
  // the first dock entry and fail the load below.
  ASSERT_TRUE(SaveLocalCache("dock", 7, power));

  // Reads the entry past LoadLocalCache to pin the stored form: the module ends the service name
  // and the account ends the user name. The bytes 00 01 fe become "AAH+" and ff 7b 22 become
  // "/3si" in standard base64.
  auto raw = keyring::Get("talvexid-sync-daemon-dock", "talvexid-sync-daemon-42");
  ASSERT_TRUE(raw) << raw.error().Text();
  EXPECT_EQ(*raw, R"({"version":"1714557600123","data":"AAH+/3si"})");

  // A failed load turns into an empty cache, which differs from the saved one, so errors show up
  // as mismatches.
  EXPECT_EQ(LoadLocalCache("dock", 42).value_or(LocalCache{}), dock);
  EXPECT_EQ(LoadLocalCache("power", 42).value_or(LocalCache{}), power);
  EXPECT_EQ(LoadLocalCache("dock", 7).value_or(LocalCache{}), power);
}

TEST_F(LocalCacheTest, MissingAndBadEntriesAreErrors) {
  auto missing = LoadLocalCache("audio", 42);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(keyring::IsNotFound(missing.error())) << missing.error().Text();

  // Among these are cut-off JSON, a number where the version must be a string, and data that is
  // not base64.
  const char* bad[] = {"", "{\"version\":", R"({"version":1,"data":""})", R"({"version":"v","data":"***"})"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(keyring::Set("talvexid-sync-daemon-audio", "talvexid-sync-daemon-42", text));
    auto got = LoadLocalCache("audio", 42);
    ASSERT_FALSE(got);
    // A damaged entry must stay distinguishable from an absent one.
    EXPECT_FALSE(keyring::IsNotFound(got.error()));
  }

  // Keys match ignoring case; unknown keys are ignored.
  ASSERT_TRUE(keyring::Set("talvexid-sync-daemon-audio", "talvexid-sync-daemon-42",
                           R"({"Version":"v9","DATA":"aGk=","extra":true})"));
  auto got = LoadLocalCache("audio", 42);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (LocalCache{"v9", {'h', 'i'}}));
}

TEST(FileUtils, IsFileExist) {
  test::TempDir dir;
  const auto file = dir.Write("a/file.txt", "x");
  // The link itself exists but its target does not; the check follows links, so this counts as
  // missing.
  std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  EXPECT_TRUE(IsFileExist(file.string()));
  EXPECT_TRUE(IsFileExist((dir.path() / "a").string()));
  EXPECT_FALSE(IsFileExist((dir.path() / "missing").string()));
  EXPECT_FALSE(IsFileExist((file / "below-a-file").string()));
  EXPECT_FALSE(IsFileExist((dir.path() / "dangling").string()));
  // Root passes permission checks regardless of the mode, so this part would fail when run as
  // root.
  if (::geteuid() != 0) {
    std::filesystem::permissions(dir.path() / "a", std::filesystem::perms::none);
    EXPECT_FALSE(IsFileExist(file.string()));
    // Access is restored so that the temporary directory can be emptied again.
    std::filesystem::permissions(dir.path() / "a", std::filesystem::perms::owner_all);
  }
}

TEST(FileUtils, SumFileMd5) {
  test::TempDir dir;
  EXPECT_EQ(SumFileMd5(dir.Write("empty", "").string()).value_or("?"), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(SumFileMd5(dir.Write("abc", "abc").string()).value_or("?"), "900150983cd24fb0d6963f7d28e17f72");
  // 3145735 bytes is 7 more than a multiple of MD5's 64-byte block, so the last block is partial.
  // Multiplying by the odd number 31 makes all 256 byte values occur. Only the form of the sum is
  // checked here; the two short inputs above check its value.
  std::string big(3 * 1024 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  auto sum = SumFileMd5(dir.Write("big", big).string());
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->size(), 32u);
  EXPECT_EQ(sum->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(SumFileMd5((dir.path() / "missing").string()));
  EXPECT_FALSE(SumFileMd5(dir.path().string()));  // a directory cannot be read
}

// Depends on Init not having run yet in this process. GoogleTest runs the tests of a suite in the
// order they are written by default, so this one must stay ahead of the test that calls Init,
// because the connection is kept afterwards.
TEST(HelperCalls, EveryCallBeforeInitIsUninitialized) {
  const std::string want(kErrUninitialized);
  auto hw = GetHardware();
  ASSERT_FALSE(hw);
  EXPECT_EQ(hw.error().Text(), want);
  EXPECT_EQ(ConfirmPrivacy("k").error().Text(), want);
  EXPECT_EQ(HasConfirmPrivacy("k").error().Text(), want);
  EXPECT_EQ(EnableDeveloperMode({1, 2}).error().Text(), want);
  EXPECT_EQ(IsDeveloperMode().error().Text(), want);
}

// A stand-in for the helper on a private system bus: answers the client's calls and records them.
class HelperStandIn {
 public:
  explicit HelperStandIn(dc::Conn conn) : conn_(std::move(conn)) {
    dc::InterfaceDecl decl{std::string(kHelperInterface),
                           {{"GetHardware", {}, {{"", std::string(hardware::kHardwareSignature)}}},
                            {"ConfirmPrivacy", {{"key", "s"}}, {}},
                            {"HasConfirmPrivacy", {{"key", "s"}}, {{"", "b"}}},
                            {"EnableDeveloperMode", {{"data", "ay"}}, {}},
                            {"IsDeveloperMode", {}, {{"", "b"}}}},
                           {},
                           {}};
    // The handler captures this, so the object must stay at its address for as long as the
    // registration lives. Registering before requesting the name means that a client who sees the
    // name also finds the object.
    auto reg = conn_->Register(kHelperPath, decl, [this](const dc::MethodCall& call) { return Handle(call); });
    EXPECT_TRUE(reg) << reg.error().Text();
    if (reg) reg_ = std::move(*reg);
    // In D-Bus, flag 4 means do not queue and reply 1 means primary owner, so a name that is
    // already taken fails here instead of waiting.
    auto owned = conn_->RequestName(kHelperName, 4);
    EXPECT_EQ(owned.value_or(0), 1u);
  }

  std::vector<std::string> confirmed;
  // Doubles as the developer mode state: a non-empty grant means the mode is on.
  std::vector<uint8_t> grant;

 private:
  // Dispatches on the member name alone; whatever is not matched above the last return is answered
  // as IsDeveloperMode.
  dc::MethodReply Handle(const dc::MethodCall& call) {
    if (call.member == "GetHardware") {
      std::vector<dc::Variant> dmi;
      // Numbered values reveal a shifted field: the test expects dmi-0 in BiosVendor and dmi-11 in
      // ProductVersion.
      for (int i = 0; i < 12; ++i) dmi.push_back(dc::MakeString("dmi-" + std::to_string(i)));
      // The reply is one struct whose fields are matched by position, with the DMI strings as a
      // nested struct at the end. Its order has to follow the hardware signature declared above.
      return std::vector<dc::Variant>{dc::Variant::Tuple(
          {dc::MakeString("id-64hex"), dc::MakeString("host"), dc::MakeString("root-sent"), dc::MakeString("Talvex 6"),
           dc::MakeString("cpu"), dc::MakeBool(true), dc::MakeInt64(16 * 1024 * 1024), dc::MakeInt64(512),
           dc::MakeString("[net]"), dc::MakeString("[disk]"), dc::Variant::Tuple(dmi)})};
    }
    if (call.member == "ConfirmPrivacy") {
      const std::string key = dc::ReadString(call.args.at(0)).value_or("");
      if (key == "bad") return tl::unexpected(dc::DBusError{"com.talvex.sync.Helper.ConfirmPrivacy", "bad key"});
      confirmed.push_back(key);
      return std::vector<dc::Variant>{};
    }
    if (call.member == "HasConfirmPrivacy") {
      const std::string key = dc::ReadString(call.args.at(0)).value_or("");
      bool found = std::find(confirmed.begin(), confirmed.end(), key) != confirmed.end();
      return std::vector<dc::Variant>{dc::MakeBool(found)};
    }
    if (call.member == "EnableDeveloperMode") {
      grant = dc::ReadBytes(call.args.at(0)).value_or(std::vector<uint8_t>{});
      return std::vector<dc::Variant>{};
    }
    return std::vector<dc::Variant>{dc::MakeBool(!grant.empty())};
  }

  dc::Conn conn_;
  // Declared last so that it is destroyed first, before the connection and the vectors its handler
  // uses.
  std::unique_ptr<dc::Registration> reg_;
};

TEST(HelperCalls, AgainstAStandInHelper) {
  test::TestBus system_bus(test::TestBus::Kind::System);
  system_bus.Export();
  auto server = dc::Connection::OpenPrivate(dc::Connection::Bus::System);
  ASSERT_TRUE(server) << server.error().Text();
  HelperStandIn helper(*server);

  ASSERT_TRUE(Init());
  ASSERT_TRUE(Init());  // later calls keep the connection

  // The user name comes from the caller's environment and replaces the "root-sent" in the reply.
  setenv("USER", "alice", 1);
  auto hw = GetHardware();
  ASSERT_TRUE(hw) << hw.error().Text();
  EXPECT_EQ(hw->ID, "id-64hex");
  EXPECT_EQ(hw->Hostname, "host");
  EXPECT_EQ(hw->Username, "alice");
  EXPECT_EQ(hw->OS, "Talvex 6");
  EXPECT_EQ(hw->CPU, "cpu");
  EXPECT_TRUE(hw->Laptop);
  EXPECT_EQ(hw->Memory, 16 * 1024 * 1024);
  EXPECT_EQ(hw->DiskTotal, 512);
  EXPECT_EQ(hw->NetworkCardList, "[net]");
  EXPECT_EQ(hw->DiskList, "[disk]");
  EXPECT_EQ(hw->Dmi.BiosVendor, "dmi-0");
  EXPECT_EQ(hw->Dmi.ProductVersion, "dmi-11");
  unsetenv("USER");
  // Without USER the name is empty; it does not fall back to what the helper sent.
  EXPECT_EQ(GetHardware().value_or(hardware::Hardware{}).Username, "");

  // The fallback is the opposite of the expected answer, here and below, so a failed call cannot
  // pass as a correct one.
  EXPECT_EQ(HasConfirmPrivacy("privacy-1").value_or(true), false);
  ASSERT_TRUE(ConfirmPrivacy("privacy-1"));
  EXPECT_EQ(HasConfirmPrivacy("privacy-1").value_or(false), true);
  auto refused = ConfirmPrivacy("bad");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "bad key");  // the helper's error, unchanged

  EXPECT_EQ(IsDeveloperMode().value_or(true), false);
  // Includes 0 and 255 to show that the grant travels as raw bytes and is not cut at a zero.
  ASSERT_TRUE(EnableDeveloperMode({0, 1, 2, 255}));
  EXPECT_EQ(helper.grant, (std::vector<uint8_t>{0, 1, 2, 255}));
  EXPECT_EQ(IsDeveloperMode().value_or(false), true);
}

// The login state is a plain bool, so no owner, an error reply and a wrong type all read as not
// logged in. It uses the session bus and needs no Init.
TEST(HelperCalls, TalvexIDLoginState) {
  test::TestBus session_bus(test::TestBus::Kind::Session);
  session_bus.Export();
  // Nobody owns the account object's name yet.
  EXPECT_FALSE(GetTalvexIDLoginState());

  auto server = dc::Connection::OpenPrivate(dc::Connection::Bus::Session);
  ASSERT_TRUE(server) << server.error().Text();
  // The handler captures this by reference, so assigning to it later changes the next reply.
  dc::Variant answer = dc::MakeBool(true);
  dc::InterfaceDecl props{"org.freedesktop.DBus.Properties",
                          {{"Get", {{"interface", "s"}, {"name", "s"}}, {{"value", "v"}}}},
                          {},
                          {}};
  auto reg = (*server)->Register("/com/talvex/talvexid", props, [&](const dc::MethodCall& call) -> dc::MethodReply {
    // Any other interface or property gets an error, which the client reports as false. The true
    // result below therefore proves that exactly this property was asked for.
    if (call.args.size() != 2 || dc::ReadString(call.args[0]) != "com.talvex.talvexid" ||
        dc::ReadString(call.args[1]) != "IsLogin") {
      return tl::unexpected(dc::DBusError{"org.freedesktop.DBus.Error.UnknownProperty", "no"});
    }
    // Get is declared to return a variant, so the value is boxed rather than sent bare.
    return std::vector<dc::Variant>{dc::Variant::Box(answer)};
  });
  ASSERT_TRUE(reg) << reg.error().Text();
  ASSERT_EQ((*server)->RequestName("com.talvex.talvexid", 4).value_or(0), 1u);

  // The earlier call without an owner returned false; this one shows that the failure was not
  // remembered.
  EXPECT_TRUE(GetTalvexIDLoginState());
  answer = dc::MakeBool(false);
  EXPECT_FALSE(GetTalvexIDLoginState());
  answer = dc::MakeString("true");  // wrong type
  EXPECT_FALSE(GetTalvexIDLoginState());
}

}  // namespace
}  // namespace talvex::infrastructure::helper
