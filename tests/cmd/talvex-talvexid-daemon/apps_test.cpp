// An allow-listed desktop program keeps a file in the user's cloud through the running daemon and
// hears of a change made on another machine: devapp (devdesktop's application) against devcloud.
#include <nlohmann/json.hpp>

#include "devcloud/app_cloud.h"
#include "harness.h"

namespace talvex::test::daemon {
namespace {

constexpr char kKVPath[] = "/com/talvex/kvcloud/Daemon";

class AppsDaemonTest : public DaemonHarness {
 protected:
  // devapp as the daemon's account can run it (a copy in the work tree when the build tree is out
  // of its reach); the allow-list names its real path.
  fs::path AppBinary() {
    if (user_->CanExecute(DEVAPP_BINARY)) return fs::canonical(DEVAPP_BINARY);
    auto copy = work_.path() / "bin" / "devapp";
    fs::create_directories(copy.parent_path());
    if (!fs::exists(copy)) fs::copy_file(DEVAPP_BINARY, copy);
    return fs::canonical(copy);
  }
  std::map<std::string, std::string> AppEnv() const {
    return {{"HOME", (work_.path() / "home").string()}, {"DBUS_SESSION_BUS_ADDRESS", session_.address()}};
  }
  RunResult App(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {AppBinary().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunAs(user_->ids, argv, AppEnv(), kWait);
  }
  infrastructure::base::Result<std::vector<dc::Variant>> CallKV(const std::string& method,
                                                                std::vector<dc::Variant> args = {}) {
    return client_->Call(kKVName, kKVPath, kKVName, method, std::move(args), kWait);
  }
};

TEST_F(AppsDaemonTest, AnAllowListedProgramKeepsAFileAndHearsOfChanges) {
  auto apps = tools::devcloud::InstallAppCloud(cloud_, accounts_);
  const std::string exe = AppBinary().string();
  nlohmann::json entry = {{"name", "devapp"},
                          {"appid", "app-dev"},
                          {"path", exe},
                          {"lang_path", ""},
                          {"msg_callback", R"({"dbus_name":"com.talvex.devapp","dbus_path":"/com/talvex/devapp",)"
                                           R"("dbus_method":"com.talvex.devapp.OnCloudMessage"})"},
                          {"show_switcher", true}};
  apps->SetAllowList("Professional", nlohmann::json::array({entry}).dump());

  const std::string sid = server_->OpenSession(kUID);
  const std::string token = accounts_->IssueToken(kUID);
  ASSERT_TRUE(infrastructure::keyring::Set(kSessionService, kSessionUser, StoredSessionJSON(sid, token, false)));
  // The daemon's cache of downloads: the setting, "-" and the user id of USER ("tester" is no
  // account here, so the name itself), in a directory only the daemon's account can write.
  fs::create_directories(work_.path() / "cache-tester");
  user_->Own(work_.path() / "cache-tester");
  StartReadyDaemon();

  // Until the user switches it on, the program is refused.
  const fs::path file = WriteOwned("home/notes.txt", "from this machine\n");
  auto off = App({"upload", file.string()});
  EXPECT_NE(off.status, 0);
  EXPECT_NE(off.output.find("\"code\":7516"), std::string::npos) << off.output;
  ASSERT_TRUE(CallKV("SwitcherSet", {dc::MakeString("enabled"), dc::MakeBool(true)}).has_value());
  ASSERT_TRUE(CallKV("SwitcherSet", {dc::MakeString(exe), dc::MakeBool(true)}).has_value());
  auto dump = CallKV("SwitcherDump");
  ASSERT_TRUE(dump.has_value()) << dump.error().Text();
  EXPECT_EQ(nlohmann::json::parse(dc::ReadString(dump->at(0)).value_or("{}"))["apps"][exe]["display_name"], "Devapp");

  auto up = App({"upload", file.string()});
  ASSERT_EQ(up.status, 0) << up.output << Output();
  EXPECT_EQ(apps->StoredObject(kUID, exe, file.string()), "from this machine\n");
  auto meta = App({"metadata", file.string()});
  ASSERT_EQ(meta.status, 0) << meta.output;
  EXPECT_NE(meta.output.find(tools::devcloud::Md5Hex("from this machine\n")), std::string::npos) << meta.output;

  const fs::path target = work_.path() / "home" / "restored" / "notes.txt";
  auto down = App({"download", file.string(), target.string()});
  ASSERT_EQ(down.status, 0) << down.output << Output();
  EXPECT_EQ(Slurp(target), "from this machine\n");

  // Another program is not on the list.
  auto stranger = RunAs(user_->ids, {"/usr/bin/gdbus", "call", "--session", "--dest", kKVName, "--object-path", kKVPath,
                                     "--method", std::string(kKVName) + ".Metadata", file.string()},
                        AppEnv(), kWait);
  EXPECT_NE(stranger.output.find("7503"), std::string::npos) << stranger.output;

  // A change made on another machine reaches the program's call-back.
  ChildProcess serve({{exe, "serve"}, AppEnv(), {}, work_.path() / "devapp.out", user_->ids});
  ASSERT_TRUE(WaitFor([&] { return session_.HasOwner("com.talvex.devapp"); }, kWait));
  apps->PostMessage(kUID, {{"content_type", 2},
                           {"content", {{"optType", 2}, {"appid", "app-dev"}, {"fileName", "notes.txt"},
                                        {"fileSign", "s-1"}, {"deviceid", "another-machine"}}}});
  ASSERT_TRUE(CallKV("PullMessage").has_value());
  ASSERT_TRUE(WaitFor([&] {
    return Slurp(work_.path() / "devapp.out").find(R"(cloud message: {"msgType":2,"fileName":"notes.txt","fileSign":"s-1"})") !=
           std::string::npos;
  }, kWait)) << Slurp(work_.path() / "devapp.out") << Output();

  auto del = App({"delete", file.string()});
  ASSERT_EQ(del.status, 0) << del.output;
  EXPECT_FALSE(apps->HasMeta(kUID, exe, file.string()));
  // The token never reached the daemon's output.
  EXPECT_EQ(Output().find(token), std::string::npos);
}

}  // namespace
}  // namespace talvex::test::daemon
