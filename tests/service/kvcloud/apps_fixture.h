#pragma once
// The cloud-service object with allow-listed applications: this test program itself is the
// application on the list (the daemon resolves callers by their real executable), devdesktop's
// application receives cloud messages and its notification service records what it shows.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devdesktop/cloud_app.h"
#include "devdesktop/notifications.h"
#include "fixture.h"
#include "service/kvcloud/seqid.h"

namespace talvex::service::kvcloud {

class AppsTest : public DaemonTest {
 protected:
  static constexpr char kAppID[] = "app-notes";

  void SetUp() override {
    DaemonTest::SetUp();
    if (HasFatalFailure()) return;
    auto conn = dc::Connection::OpenPrivate(dc::Connection::Bus::Session);
    ASSERT_TRUE(conn.has_value());
    desktop_apps_ = *conn;
    ASSERT_TRUE(notifications_.Start(desktop_apps_).has_value());
    ASSERT_TRUE(app_.Start(desktop_apps_).has_value());
  }
  void TearDown() override {
    DaemonTest::TearDown();
    notifications_.Unexport();
    app_.Unexport();
  }

  // The real path of this test program: what the daemon finds for calls from client_.
  static std::string SelfExe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

  // An allow-list entry for path.
  static nlohmann::json Entry(const std::string& path, const std::string& name = "notes",
                              const std::string& appid = kAppID) {
    return {{"name", name},         {"appid", appid},       {"path", path},
            {"lang_path", "/usr/share/notes/lang"},          {"msg_callback", tools::devdesktop::CallbackJson()},
            {"show_switcher", true}, {"icon_path", "/usr/share/icons/notes.svg"}};
  }
  void SetAllowList(const nlohmann::json& list) { apps_->SetAllowList("", list.dump()); }

  // Signed in, this program on the allow-list with its switch and the main switch on, the
  // queue emptied.
  void SignInAsApp() {
    SetAllowList(nlohmann::json::array({Entry(SelfExe())}));
    StartDaemon();
    SignIn();
    PopSignInEvents();
    ASSERT_TRUE(Call("SwitcherSet", {dc::MakeString("enabled"), dc::MakeBool(true)}).has_value());
    auto app = Call("SwitcherSet", {dc::MakeString(SelfExe()), dc::MakeBool(true)});
    ASSERT_TRUE(app.has_value()) << app.error().Text();
    DrainEvents();
  }

  // The JSON body of a coded D-Bus error (null for any other error).
  static nlohmann::json CodedBody(const base::Error& e) {
    const auto* r = e.Find<dc::RemoteError>();
    if (r == nullptr || r->name != "org.freedesktop.DBus.Error.Failed") return nullptr;
    return nlohmann::json::parse(r->message, nullptr, false);
  }
  static std::string RemoteName(const base::Error& e) {
    const auto* r = e.Find<dc::RemoteError>();
    return r == nullptr ? "" : r->name;
  }
  static std::string Text(const dc::Variant& v) {
    auto bytes = dc::ReadBytes(v);
    if (bytes) return std::string(bytes->begin(), bytes->end());
    return dc::ReadString(v).value_or("<not text>");
  }

  int64_t Saved() {
    auto id = SeqID(Sess().OpenID);
    return id ? *id : -1;
  }

  dc::Conn desktop_apps_;
  tools::devdesktop::Notifications notifications_;
  tools::devdesktop::CloudApp app_;
};

}  // namespace talvex::service::kvcloud
