/*
 * Builds the surroundings of an account object in one process and calls it over the session bus as
 * a client would. SetUp prepares the environment, the buses, the shared session and the cloud's
 * handlers. StartObject then exports the helper and creates the object, and SignIn comes after
 * that because it notifies the object. Effects can be read from replies, from signals_, from what
 * the helper recorded and from the requests cloud_ kept.
 */
#pragma once
// The account object in this process against devcloud (account server with its key, account
// management, local binding, the open API's unlock) on private buses, with a stand-in of the system
// helper that answers QVSID, the developer-mode calls and the privacy calls and records what it got.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devcloud/account_manage.h"
#include "devcloud/account_server.h"
#include "devcloud/accounts.h"
#include "devcloud/devcloud.h"
#include "devcloud/server_key.h"
#include "devcloud/unlock.h"
#include "infrastructure/config/settings.h"
#include "infrastructure/dbus_conn/connection.h"
#include "infrastructure/dbus_conn/export.h"
#include "infrastructure/errno/coded_error.h"
#include "infrastructure/helper/helper.h"
#include "infrastructure/log/log.h"
#include "service/session/session.h"
#include "service/talvexid/talvexid.h"
#include "support/bus.h"
#include "support/process.h"
#include "support/signal_log.h"
#include "support/temp_dir.h"

namespace talvex::service::talvexid::testing {

namespace dc = infrastructure::dbus_conn;
namespace devcloud = tools::devcloud;
using namespace std::chrono_literals;

inline constexpr auto kWait = 20s;

class FakeHelper : public dc::DBusProxy {
 public:
  // The exported methods reach the members through this, so they are withdrawn here, before the
  // members are destroyed.
  ~FakeHelper() override { Unexport(); }
  std::string GetDBusInterface() const override { return "com.talvex.sync.Helper"; }
  std::string GetDBusName() const override { return "com.talvex.sync.Helper"; }
  std::string GetDBusPath() const override { return "/com/talvex/sync/Helper"; }
  std::vector<dc::MethodSpec> MakeMethods() override {
    // IsDeveloperMode answers false in all cases, even after EnableDeveloperMode has succeeded; a
    // test sees the grant in grants.
    return {
        dc::Method("QVSID", [this]() -> dc::Reply<std::string> { return qvsid; }),
        dc::Method("IsDeveloperMode", []() -> dc::Reply<bool> { return false; }),
        dc::Method("EnableDeveloperMode",
                   [this](std::vector<uint8_t> data) -> dc::Reply<> {
                     std::lock_guard lock(mu);
                     // The data is stored before the refusal is looked at, so a refused call
                     // leaves an entry in grants too.
                     grants.push_back(data);
                     if (!refuse.empty()) return NewError("EnableDeveloperMode", infrastructure::base::Error(refuse));
                     return {};
                   }),
        dc::Method("HasConfirmPrivacy",
                   [this](std::string key) -> dc::Reply<bool> {
                     std::lock_guard lock(mu);
                     // There are three outcomes: with no key confirmed yet the call fails as if
                     // the file did not exist, with some confirmed an unknown key gives false, and
                     // a confirmed one gives true.
                     if (keys.empty()) return NewError("HasConfirmPrivacy", infrastructure::base::Error("open privacy.json: no such file or directory"));
                     for (const auto& k : keys) {
                       if (k == key) return true;
                     }
                     return false;
                   }),
        dc::Method("ConfirmPrivacy",
                   [this](std::string key) -> dc::Reply<> {
                     std::lock_guard lock(mu);
                     keys.push_back(key);
                     return {};
                   }),
    };
  }

  // The QVSID method reads this without taking mu, so a test that wants another value sets it
  // before calls can arrive.
  std::string qvsid = "qvs-0123456789";
  std::mutex mu;
  std::vector<std::vector<uint8_t>> grants;  // under mu
  std::vector<std::string> keys;             // under mu
  std::string refuse;                        // set before the object starts
};

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A proxy set in the surrounding shell could catch the requests meant for the local cloud_, so
    // both spellings of each variable are cleared before any request is made.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(v);
    }
    infrastructure::log::Options options;
    options.file = dir_.path() / "account.log";
    options.level = infrastructure::log::Level::Debug;
    options.signal_watcher = false;
    infrastructure::log::InitWithOptions(options);
    // The file is written under root, the same directory that TALVEX_SYSROOT is set to just below,
    // so it is in place before that variable points there.
    dir_.Write("root/usr/share/talvex-talvexid-daemon/settings/settings.ini",
               "[kvcloud]\nServer = http://127.0.0.1:9\nClientID = own-client\nLogLevel = debug\n");
    ::setenv("TALVEX_SYSROOT", (dir_.path() / "root").c_str(), 1);
    // Both buses are exported before the first OpenPrivate, which is told only the kind of bus and
    // gets no address.
    session_.Export();
    system_.Export();
    auto c = dc::Connection::OpenPrivate(dc::Connection::Bus::Session);
    ASSERT_TRUE(c.has_value());
    client_ = *c;
    signals_ = std::make_unique<test::SignalLog>(client_);
    // The fixture keeps a plain pointer to the shared session and does not own it; SignIn edits
    // the session through it.
    sess_ = &session::InitShared(hw_.ID);

    // The order follows the arguments: the account server needs accounts_, AccountManage needs the
    // server and the key, and Unlock needs the server.
    key_ = devcloud::InstallServerKey(cloud_);
    accounts_ = devcloud::InstallAccounts(cloud_);
    server_ = devcloud::InstallAccountServer(cloud_, accounts_);
    manage_ = devcloud::AccountManage::Install(cloud_, server_, key_);
    unlock_ = devcloud::Unlock::Install(cloud_, server_);
  }

  void TearDown() override {
    // The object goes first, while the helper and the cloud it was started against are still
    // there. Resetting an empty pointer does nothing, so this also works for a test that never
    // called StartObject.
    object_.reset();
    helper_.reset();
    cloud_.Stop();
    infrastructure::config::ResetForTest();
  }

  // This is separate from SetUp so that a test can first change helper_, for example set refuse. A
  // failed ASSERT leaves only this function, not the test that called it, so the test can run on
  // with object_ still empty.
  void StartObject() {
    auto c = dc::Connection::OpenPrivate(dc::Connection::Bus::System);
    ASSERT_TRUE(c.has_value());
    helper_conn_ = *c;
    // The helper is put on the system bus before helper::Init runs, and both come before
    // NewClient.
    ASSERT_TRUE(dc::SetupDBus(helper_conn_, *helper_).has_value());
    ASSERT_TRUE(infrastructure::helper::Init().has_value());
    // Both service addresses are pointed at the local cloud_ before the object is made.
    infrastructure::config::SetDefault("TALVEXID_OAUTH_URI", cloud_.BaseURL());
    infrastructure::config::SetDefault("OPENAPI_QVS_API", cloud_.BaseURL());
    auto made = NewClient(hw_);
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    object_ = made->object;
    auto st = made->Export();
    ASSERT_TRUE(st.has_value()) << st.error().Text();
  }

  // Signs the session in with a fresh account-server session of the demo account.
  void SignIn() {
    std::string sid = server_->OpenSession("10001");
    ASSERT_FALSE(sid.empty());
    // The session ID comes from the account server, and UID is the same 10001 that the session was
    // opened for, so the two sides agree. The object is told only after all four fields are set.
    sess_->Change([&](session::SessionData& s) {
      s.MeridID = "m-10001";
      s.UID = "10001";
      s.Username = "demo";
      s.SessionID = sid;
    });
    object_->NotifyLoginChange();
  }

  // The call travels over the bus through client_ and not straight into object_, and gets at most
  // kWait for its answer.
  infrastructure::base::Result<std::vector<dc::Variant>> Call(const std::string& method,
                                                              std::vector<dc::Variant> args = {}) {
    return client_->Call(std::string(kName), std::string(kPath), std::string(kInterface), method, std::move(args),
                         kWait);
  }
  // An error that holds no RemoteError, so one that did not come as a D-Bus error reply, gives an
  // empty name.
  static std::string RemoteName(const infrastructure::base::Error& e) {
    auto* r = e.Find<dc::RemoteError>();
    return r != nullptr ? r->name : "";
  }
  // The coded error text of a failed call (the JSON {"code","msg","data"}).
  static std::string Coded(const infrastructure::base::Result<std::vector<dc::Variant>>& r) {
    // An unexpected success comes back as a marker text, so a comparison with the expected error
    // fails with a readable message.
    if (r) return "(success)";
    EXPECT_EQ(RemoteName(r.error()), "org.freedesktop.DBus.Error.Failed");
    return r.error().Text();
  }
  // A failed call and a reply that is not a string each give a marker in brackets instead of
  // ending the test.
  static std::string Str(const infrastructure::base::Result<std::vector<dc::Variant>>& r) {
    if (!r) return "(error) " + r.error().Text();
    return dc::ReadString(r->at(0)).value_or("(not a string)");
  }
  std::vector<devcloud::Request> AccountRequests() const {
    std::vector<devcloud::Request> out;
    for (const auto& r : cloud_.Requests()) {
      // rfind with position 0 matches only at the start, so these are prefix tests. The form with
      // a double slash before daemon counts as well, while the unlock path has to match exactly.
      // The order of cloud_'s requests is kept.
      if (r.path.rfind("/api/daemon", 0) == 0 || r.path.rfind("/api//daemon", 0) == 0 ||
          r.path.rfind("/api/localbind", 0) == 0 || r.path == "/unlock/v1") {
        out.push_back(r);
      }
    }
    return out;
  }

  test::TempDir dir_;
  test::TestBus session_{test::TestBus::Kind::Session};
  test::TestBus system_{test::TestBus::Kind::System};
  dc::Conn client_;
  std::unique_ptr<test::SignalLog> signals_;
  session::SessionData* sess_ = nullptr;
  infrastructure::hardware::Hardware hw_ = [] {
    infrastructure::hardware::Hardware hw;
    hw.ID = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    hw.Hostname = "box";
    return hw;
  }();
  devcloud::DevCloud cloud_;
  std::shared_ptr<devcloud::ServerKey> key_;
  std::shared_ptr<devcloud::Accounts> accounts_;
  std::shared_ptr<devcloud::AccountServer> server_;
  std::shared_ptr<devcloud::AccountManage> manage_;
  std::shared_ptr<devcloud::Unlock> unlock_;
  // Members are destroyed in reverse order of declaration, so this connection outlives helper_,
  // whose destructor still has to unexport.
  dc::Conn helper_conn_;
  // The helper exists from the fixture's construction, so a test body can adjust it before
  // StartObject exports it.
  std::unique_ptr<FakeHelper> helper_ = std::make_unique<FakeHelper>();
  std::shared_ptr<TalvexID> object_;
};

}  // namespace talvex::service::talvexid::testing
