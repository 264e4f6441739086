// The account object in this process on private buses: its interface, Set and Get against a
// headless keyring, the publication of the login state, the LoginState watcher, the mirror of the
// helper's DeveloperMode (a stand-in owning the helper's name on a private system bus), the Error
// signal.
#include "service/talvexid/talvexid.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "infrastructure/dbus_conn/connection.h"
#include "infrastructure/helper/helper.h"
#include "infrastructure/keyring/keyring.h"
#include "infrastructure/log/log.h"
#include "service/session/session.h"
#include "support/bus.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/unicast.h"

namespace talvex::service::talvexid {
namespace {

namespace dc = infrastructure::dbus_conn;
using namespace std::chrono_literals;

// An upper limit, not a delay: the waits below return as soon as their condition holds.
constexpr auto kWait = 10s;
constexpr char kProps[] = "org.freedesktop.DBus.Properties";

// The system helper as far as the account object relies on it: IsDeveloperMode and the
// PropertiesChanged signals of its object.
class HelperStandIn : public dc::DBusProxy {
 public:
  explicit HelperStandIn(bool developer_mode) : developer_mode_(developer_mode) {}
  // The exported method captures this, so the object leaves the bus before its members are
  // destroyed.
  ~HelperStandIn() override { Unexport(); }
  std::string GetDBusInterface() const override { return "com.talvex.sync.Helper"; }
  std::string GetDBusName() const override { return "com.talvex.sync.Helper"; }
  std::string GetDBusPath() const override { return "/com/talvex/sync/Helper"; }
  std::vector<dc::MethodSpec> MakeMethods() override {
    return {dc::Method("IsDeveloperMode", [this]() -> dc::Reply<bool> { return developer_mode_; })};
  }
  // A PropertiesChanged of the helper's object with this changed map.
  void Announce(const dc::VariantMap& changed) {
    // The three arguments are those of the standard signal: the interface whose properties
    // changed, the changed values, and the names of invalidated properties, here none.
    auto st = GetConn()->EmitSignal(GetDBusPath(), kProps, "PropertiesChanged",
                                    {dc::MakeString(GetDBusInterface()), dc::MakeVariantMap(changed), dc::MakeStrings({})});
    ASSERT_TRUE(st.has_value());
  }

 private:
  bool developer_mode_;
};

// Records the signals that reach one connection. Each message taken from the queue is kept in
// seen_, so Count also includes those that Wait has already consumed.
class SignalLog {
 public:
  // The queue exists before the match rule is added, so the first signal the bus delivers already
  // has a place to go.
  explicit SignalLog(const dc::Conn& conn) : queue_(conn->Subscribe(1000)) {
    EXPECT_TRUE(conn->AddMatch("type='signal'").has_value());
  }
  // Returns the first match among messages not yet taken from the queue. It does not search seen_,
  // so a signal that an earlier Wait or Count took is not found again. After kWait without a match
  // the result is empty.
  std::optional<dc::Message> Wait(const std::function<bool(const dc::Message&)>& pred) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      // Short waits of 100 ms let the loop look at the deadline again even when no signal comes.
      auto m = queue_->PopFor(100ms);
      if (!m) continue;
      seen_.push_back(*m);
      if (pred(*m)) return m;
    }
    return std::nullopt;
  }
  // Takes what has arrived without waiting for more, then counts over everything since the log was
  // created. To count what one step caused, take the number before it and compare. A signal still
  // under way is missed, so callers first wait for something that was sent after it.
  size_t Count(const std::function<bool(const dc::Message&)>& pred) {
    while (auto m = queue_->PopFor(0ms)) seen_.push_back(*m);
    size_t n = 0;
    for (const auto& m : seen_) n += pred(m) ? 1 : 0;
    return n;
  }

 private:
  std::shared_ptr<dc::SignalQueue> queue_;
  std::vector<dc::Message> seen_;
};

// Builds a predicate for a PropertiesChanged of the account object whose changed map contains the
// key, whatever its value. The key is captured by copy because the predicate may outlive the
// argument.
std::function<bool(const dc::Message&)> Changes(const std::string& key) {
  return [key](const dc::Message& m) {
    // The size is checked here because the next step reads the second argument.
    if (m.path != kPath || m.member != "PropertiesChanged" || m.args.size() < 2) return false;
    auto changed = dc::ReadVariantMap(m.args[1]);
    return changed && changed->count(key) > 0;
  };
}

std::string RemoteName(const infrastructure::base::Error& e) {
  // Find gives null when the error did not come from the other side of a call, a timeout for
  // instance. The name is then empty and matches none of the expected ones.
  auto* r = e.Find<dc::RemoteError>();
  return r != nullptr ? r->name : "";
}

// Runs the account object in the test process and talks to it through a second connection, so that
// calls, replies and signals really cross the bus. Each test calls StartObject itself, because
// some need the helper on the bus first.
class AccountObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    infrastructure::log::Options options;
    options.file = dir_.path() / "account.log";
    // Several tests use log lines as their evidence that something happened or did not, so the
    // lowest messages must be written too.
    options.level = infrastructure::log::Level::Debug;
    options.signal_watcher = false;
    infrastructure::log::InitWithOptions(options);
    // The ClientID written here is what the object regards as its own. A Set call with
    // "own-client" therefore does not sign in, while another client id can.
    dir_.Write("root/usr/share/talvex-talvexid-daemon/settings/settings.ini",
               "[kvcloud]\nServer = http://127.0.0.1:9\nClientID = own-client\nLogLevel = debug\n");
    setenv("TALVEX_SYSROOT", (dir_.path() / "root").c_str(), 1);
    // Both private buses are announced before anything connects. The keyring and the client below
    // must find the private session bus and not the one of the user running the test.
    session_.Export();
    system_.Export();
    keyring_ = std::make_unique<test::TestKeyring>(session_);
    auto c = dc::Connection::OpenPrivate(dc::Connection::Bus::Session);
    ASSERT_TRUE(c.has_value());
    client_ = *c;
    // Listening starts before the object exists, so its earliest signals are recorded as well.
    signals_ = std::make_unique<SignalLog>(client_);
    // The record is shared with the account object and not owned by the fixture. Changes made
    // through this pointer are what the object reads.
    sess_ = &session::InitShared("hw-id-1");
  }

  // The helper stand-in (when wanted) must be on the bus before the object asks it.
  void StartObject(std::optional<bool> helper_developer_mode = std::nullopt) {
    if (helper_developer_mode) {
      auto c = dc::Connection::OpenPrivate(dc::Connection::Bus::System);
      ASSERT_TRUE(c.has_value());
      helper_conn_ = *c;
      helper_ = std::make_unique<HelperStandIn>(*helper_developer_mode);
      ASSERT_TRUE(dc::SetupDBus(helper_conn_, *helper_).has_value());
    }
    ASSERT_TRUE(infrastructure::helper::Init().has_value());
    auto made = NewClient(hw_);
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    object_ = made->object;
    // NewClient makes the object and Export puts it on the bus, so no call can reach it before
    // this line.
    auto st = made->Export();
    ASSERT_TRUE(st.has_value()) << st.error().Text();
  }

  void TearDown() override {
    object_.reset();
    helper_.reset();
  }

  infrastructure::base::Result<std::vector<dc::Variant>> Call(const std::string& method,
                                                              std::vector<dc::Variant> args = {}) {
    return client_->Call(std::string(kName), std::string(kPath), std::string(kInterface), method, std::move(args),
                         kWait);
  }
  // An error reply becomes an empty optional. Get wraps the value in a variant, hence the Unbox.
  std::optional<dc::Variant> Property(const std::string& name) {
    auto r = client_->Call(std::string(kName), std::string(kPath), kProps, "Get",
                           {dc::MakeString(kInterface), dc::MakeString(name)}, kWait);
    if (!r) return std::nullopt;
    return r->at(0).Unbox();
  }
  std::string Log() {
    (void)infrastructure::log::Flush();
    return test::Slurp(dir_.path() / "account.log");
  }
  // Counts over the whole file, which grows during a test. Where a line may have been written
  // before, callers take the count first and compare against it.
  size_t LogCount(const std::string& text) {
    std::string log = Log();
    size_t n = 0;
    for (size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) ++n;
    return n;
  }
  // Fills the shared record and does nothing more: the published properties stay as they are until
  // NotifyLoginChange or the LoginState watcher runs. UID is text here, and appears as the number
  // 42 in Get and UserInfo.
  void SignedInSession() {
    sess_->Change([](session::SessionData& s) {
      s.MeridID = "m-42";
      s.OpenID = "o-42";
      s.UID = "42";
      s.Username = "alice";
      s.Nickname = "Alice";
      s.Region = "CN";
      s.Phone = "13900000000";
      s.Email = "a@example.com";
      s.SessionID = "sid-42";
    });
  }

  // Members are destroyed in reverse order of declaration. The directory and the buses come first
  // so that they outlast the keyring, the connections and the object that use them.
  test::TempDir dir_;
  test::TestBus session_{test::TestBus::Kind::Session};
  test::TestBus system_{test::TestBus::Kind::System};
  std::unique_ptr<test::TestKeyring> keyring_;
  dc::Conn client_;
  std::unique_ptr<SignalLog> signals_;
  session::SessionData* sess_ = nullptr;
  // The shared record as the daemon's own readers see it: a copy taken under the session lock.
  session::SessionData Sess() const { return sess_->Snapshot(); }
  // The id equals the one given to InitShared in SetUp, so the property and the session record
  // agree on the hardware.
  infrastructure::hardware::Hardware hw_ = [] {
    infrastructure::hardware::Hardware hw;
    hw.ID = "hw-id-1";
    return hw;
  }();
  dc::Conn helper_conn_;
  std::unique_ptr<HelperStandIn> helper_;
  std::shared_ptr<TalvexID> object_;
};

TEST_F(AccountObjectTest, InterfaceHasItsMethodsSignalsAndProperties) {
  StartObject();
  auto r = client_->Call(std::string(kName), std::string(kPath), "org.freedesktop.DBus.Introspectable", "Introspect",
                         {}, kWait);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  std::string xml = dc::ReadString(r->at(0)).value_or("");
  // The object's own interface (the standard ones come first).
  auto own = xml.find("<interface name=\"com.talvex.talvexid\">");
  ASSERT_NE(own, std::string::npos) << xml;
  // Cuts off the standard interfaces. The properties interface has methods named Get and Set too,
  // and a search from the start would find those first.
  xml = xml.substr(own);
  // Every method, in the order of the interface.
  std::vector<std::string> wanted = {
      "BindLocalUUid", "Checkpwd",        "ConfirmPrivacy", "DeviceList",     "DeviceRemove",    "FlushUseInfo",
      "Get",           "GetRSAKey",       "HasConfirmPrivacy", "LocalBindCheck", "Login",         "Logout",
      "MeteInfo",      "ResetPassword",   "SendCode",       "Set",            "SetPassword",     "UnBindLocalUUid",
      "UnBindPlatform", "UnlockDevice",   "UpdatePhoneEmail"};
  // Each method must stand further on than the one before. The text now begins with the interface
  // tag, so even the first method lies beyond 0.
  size_t last = 0;
  for (const auto& w : wanted) {
    // The closing quote belongs to the search text: without it "Get" would also match GetRSAKey,
    // and "Set" SetPassword.
    auto pos = xml.find("<method name=\"" + w + "\"");
    ASSERT_NE(pos, std::string::npos) << w << "\n" << xml;
    EXPECT_GT(pos, last) << "order of " << w;
    last = pos;
  }
  EXPECT_NE(xml.find("<signal name=\"Error\">"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<arg name=\"errType\" type=\"i\"/>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<arg name=\"UID\" type=\"s\"/>"), std::string::npos) << xml;
  for (const char* p : {"name=\"HardwareID\" type=\"s\"", "name=\"IsLogin\" type=\"b\"", "name=\"UserInfo\" type=\"a{sv}\"",
                        "name=\"DeviceUnlocked\" type=\"b\""}) {
    EXPECT_NE(xml.find(p), std::string::npos) << p << "\n" << xml;
  }
  // A failed read becomes an empty variant, which does not equal the id, so the test fails instead
  // of reading an empty optional.
  EXPECT_EQ(dc::ReadString(Property("HardwareID").value_or(dc::Variant())), "hw-id-1");
}

TEST_F(AccountObjectTest, GetIsEmptyWhileSignedOutAndSortedJSONWhenSignedIn) {
  StartObject();
  auto r = Call("Get");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // Being signed out is no error: the call succeeds with zero bytes, not with an empty JSON
  // object.
  EXPECT_EQ(dc::ReadBytes(r->at(0)), std::vector<uint8_t>{});

  SignedInSession();
  r = Call("Get");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  auto bytes = dc::ReadBytes(r->at(0)).value_or(std::vector<uint8_t>{});
  // The one phone number of the record fills both Mobile and Phone, and the text UID becomes a
  // number. OpenID is in the record but not in the answer.
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
            R"({"Email":"a@example.com","HardwareID":"hw-id-1","IsLoggedIn":true,"MeridID":"m-42",)"
            R"("Mobile":"13900000000","Nickname":"Alice","Phone":"13900000000","ProfileImage":"","Region":"CN",)"
            R"("SessionID":"sid-42","UserID":42,"Username":"alice","WechatNickname":""})");
  // The session id is not logged.
  EXPECT_EQ(Log().find("sid-42"), std::string::npos);

  // A UID that is no number does not make the call fail; the user id is reported as 0. The comma
  // in the search text below makes sure that 0 is the whole number.
  sess_->Change([](session::SessionData& s) { s.UID = "not-a-number"; });
  r = Call("Get");
  ASSERT_TRUE(r.has_value());
  bytes = dc::ReadBytes(r->at(0)).value_or(std::vector<uint8_t>{});
  EXPECT_NE(std::string(bytes.begin(), bytes.end()).find("\"UserID\":0,"), std::string::npos);
}

TEST_F(AccountObjectTest, SetStoresTheSessionAndSignsInOnlyForAForeignClient) {
  StartObject();
  struct Case {
    std::string client_id;
    std::string openid;  // already authorized when not empty
    bool signs_in;
  };
  // Sign-in needs both conditions: a client id other than the object's own, and no OpenID yet. The
  // first case fails on the id, the second on the OpenID "o-1", and the third meets both.
  const Case cases[] = {
      {"own-client", "", false},
      {"control-center", "o-1", false},
      {"control-center", "", true},
  };
  for (const auto& c : cases) {
    sess_->Change([&](session::SessionData& s) { s.OpenID = c.openid; });
    // The log keeps the lines of the earlier cases, so each case compares with the count before
    // its own call.
    size_t no_login = LogCount("set 没有触发登陆...");
    auto r = Call("Set", {dc::MakeVariantMap({{"client_id", dc::MakeString(c.client_id)},
                                              {"meridid", dc::MakeString("m-1")},
                                              {"session_id", dc::MakeString("sid-" + c.client_id)}})});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(Sess().MeridID, "m-1");
    EXPECT_EQ(Sess().SessionID, "sid-" + c.client_id);
    // The session is stored in all three cases, whether or not a sign-in follows.
    auto stored = infrastructure::keyring::Get(session::kSessionService, session::kSessionUser);
    ASSERT_TRUE(stored.has_value());
    EXPECT_NE(stored->find("\"session_id\":\"sid-" + c.client_id + "\""), std::string::npos) << *stored;
    // The line says that no sign-in was started: one more is expected in the first two cases, and
    // none in the third.
    EXPECT_EQ(LogCount("set 没有触发登陆..."), no_login + (c.signs_in ? 0 : 1)) << c.client_id;
  }
  // The sign-in went to the cloud-service object, which is not on this bus: its failure is logged.
  ASSERT_TRUE(test::WaitFor([&] { return LogCount("d.Login fail err=") == 1; }, kWait)) << Log();
  EXPECT_EQ(Log().find("sid-control-center"), std::string::npos) << "session id in the log";
}

TEST_F(AccountObjectTest, SetRejectsBadSessionDataWithNamedErrors) {
  StartObject();
  // A marker value: if a refused Set wrote anything to the record, this would be gone.
  sess_->Change([](session::SessionData& s) { s.MeridID = "m-before"; });
  struct Case {
    dc::VariantMap data;
    std::string text;
  };
  // An empty map has its own text. A client_id of the wrong type is answered like a missing one,
  // so no conversion is tried.
  const Case cases[] = {
      {{}, "wrong session data"},
      {{{"meridid", dc::MakeString("m-2")}}, std::string(kErrClientID)},
      {{{"client_id", dc::MakeBool(true)}, {"meridid", dc::MakeString("m-2")}}, std::string(kErrClientID)},
  };
  for (const auto& c : cases) {
    auto r = Call("Set", {dc::MakeVariantMap(c.data)});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(RemoteName(r.error()), "com.talvex.talvexid.Set");
    EXPECT_EQ(r.error().Text(), c.text);
  }
  EXPECT_EQ(Sess().MeridID, "m-before");
  // The keyring is new for each test and no Set has succeeded in this one, so there must be no
  // entry at all.
  EXPECT_FALSE(infrastructure::keyring::Get(session::kSessionService, session::kSessionUser).has_value());
}

TEST_F(AccountObjectTest, SetReportsAKeyringFailureAsSaveSessionFail) {
  StartObject();
  keyring_.reset();  // the secret service is gone
  // The object's own client id keeps the sign-in out of this test, so the keyring is the one thing
  // that can fail.
  auto r = Call("Set", {dc::MakeVariantMap({{"client_id", dc::MakeString("own-client")},
                                            {"meridid", dc::MakeString("m-3")}})});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(RemoteName(r.error()), "com.talvex.talvexid.Set");
  EXPECT_EQ(r.error().Text(), "save session fail");
  // The record in memory holds the values all the same.
  EXPECT_EQ(Sess().MeridID, "m-3");
}

TEST_F(AccountObjectTest, NotifyLoginChangeAnnouncesOnlyRealChanges) {
  StartObject();
  EXPECT_EQ(dc::ReadBool(Property("IsLogin").value_or(dc::Variant())), false);
  SignedInSession();
  object_->NotifyLoginChange();
  // The second call finds the same state as the first and must send nothing. The two counts of 1
  // below depend on it.
  object_->NotifyLoginChange();
  ASSERT_TRUE(signals_->Wait(Changes("IsLogin")));
  // A round trip: every signal the object sent before its reply has arrived.
  ASSERT_TRUE(Call("Get").has_value());
  // The Wait above has already taken signals from the queue; they still count, because the log
  // keeps what it has seen.
  EXPECT_EQ(signals_->Count(Changes("UserInfo")), 1u);
  EXPECT_EQ(signals_->Count(Changes("IsLogin")), 1u);
  EXPECT_TRUE(object_->isUserValid());

  auto info = dc::ReadVariantMap(Property("UserInfo").value_or(dc::Variant()));
  ASSERT_TRUE(info);
  EXPECT_EQ(dc::ReadInt64(info->at("UserID")), 42);
  EXPECT_EQ(dc::ReadBool(info->at("IsLoggedIn")), true);
  // The property leaves the phone number empty although the record has one, while Get returns it.
  // The access token is not in the map at all.
  EXPECT_EQ(dc::ReadString(info->at("Mobile")), "");
  EXPECT_EQ(info->count("AccessToken"), 0u);

  // Clearing the record is not enough to change the property; the notification after it publishes
  // the signed-out state.
  sess_->Change([](session::SessionData& s) { s.Empty(); });
  object_->NotifyLoginChange();
  EXPECT_EQ(dc::ReadBool(Property("IsLogin").value_or(dc::Variant())), false);
  EXPECT_FALSE(object_->isUserValid());
}

TEST_F(AccountObjectTest, LoginStateWatcherActsOnAnyIntegerFirstArgument) {
  StartObject();
  object_->Monitor();
  SignedInSession();
  // The signals must leave from the object's own connection, since LoginState from any other
  // sender is ignored.
  auto conn = object_->GetConn();
  auto emit = [&](std::vector<dc::Variant> args) {
    ASSERT_TRUE(conn->EmitSignal(kPath, kInterface, "LoginState", args).has_value());
  };
  const std::string seen = "---【login-state】 get signal from";
  // The watcher's match rule is in place once its own signals come back to it.
  ASSERT_TRUE(test::WaitFor(
      [&] {
        // Sent again on each poll, because a signal sent before the match rule exists is lost.
        // Without arguments it is logged but publishes nothing, so repeating it does no harm to
        // the checks below.
        emit({});
        return LogCount(seen) > 0;
      },
      kWait));
  size_t before = LogCount(seen);
  // The first argument is the text "1", not an integer. Although the record is already signed in,
  // this must not publish it.
  emit({dc::MakeString("1"), dc::MakeString("m-42"), dc::MakeString("42")});
  emit({});
  // Signals are handled in order: once the second one was seen, the first was handled.
  ASSERT_TRUE(test::WaitFor([&] { return LogCount(seen) >= before + 2; }, kWait));
  // The record says signed in and the property still says no, which shows that neither signal led
  // to a publication.
  EXPECT_EQ(dc::ReadBool(Property("IsLogin").value_or(dc::Variant())), false);

  // The value 3 shows that the type decides, not the number. The state published comes from the
  // session record, not from the signal.
  emit({dc::MakeInt32(3)});
  ASSERT_TRUE(test::WaitFor([&] { return dc::ReadBool(Property("IsLogin").value_or(dc::Variant())) == true; }, kWait));
}

TEST_F(AccountObjectTest, DeviceUnlockedMirrorsTheHelper) {
  StartObject(true);
  // The starting value is the helper's answer.
  ASSERT_TRUE(test::WaitFor([&] { return object_->DeviceUnlocked(); }, kWait));
  // Once the watcher listens, the helper's announcement switches it off.
  ASSERT_TRUE(test::WaitFor(
      [&] {
        // Repeated until it takes effect, since an announcement made before the watcher listens
        // would be lost. Repeats of the same value announce no further change.
        helper_->Announce({{"DeveloperMode", dc::MakeBool(false)}});
        return !object_->DeviceUnlocked();
      },
      kWait));
  ASSERT_TRUE(signals_->Wait(Changes("DeviceUnlocked")));
  // The number so far, as a base for the check at the end: three more announcements follow, and
  // one of them may add to it.
  size_t announced = signals_->Count(Changes("DeviceUnlocked"));

  // Other keys and values of another type change nothing; the last one switches it on.
  helper_->Announce({{"Other", dc::MakeBool(true)}});
  helper_->Announce({{"DeveloperMode", dc::MakeString("true")}});
  helper_->Announce({{"DeveloperMode", dc::MakeBool(true)}});
  // Looks for the change to true, so that an earlier change to false still in the queue is passed
  // over. The first test guarantees that the map can be read and has the key.
  auto on = signals_->Wait([](const dc::Message& m) {
    if (!Changes("DeviceUnlocked")(m)) return false;
    return dc::ReadBool(dc::ReadVariantMap(m.args[1])->at("DeviceUnlocked")) == true;
  });
  ASSERT_TRUE(on);
  // Signals from one connection arrive in order, so the first two announcements were handled
  // before the third. A single new signal therefore means that those two caused none.
  EXPECT_EQ(signals_->Count(Changes("DeviceUnlocked")), announced + 1);
  EXPECT_EQ(dc::ReadBool(Property("DeviceUnlocked").value_or(dc::Variant())), true);
}

// Another program sending the account object's LoginState straight to the process does not make it
// republish anything: only this process's own LoginState counts.
TEST_F(AccountObjectTest, LoginStateFromAnotherProgramIsIgnored) {
  StartObject();
  object_->Monitor();
  SignedInSession();  // IsLogin would turn true on a republication
  auto own = object_->GetConn();
  // Addressed to the connection's unique name, the signal arrives without any match rule. A rule
  // that filters by sender would therefore not keep it out, and the object has to compare the
  // sender itself.
  ASSERT_TRUE(test::EmitSignalTo(client_, own->UniqueName(), std::string(kPath), std::string(kInterface), "LoginState",
                                 {dc::MakeInt32(1), dc::MakeString("m-42"), dc::MakeString("42")}));
  // Waiting for this line proves that the signal arrived and was turned down. Without it the two
  // checks below would also pass if the signal had not come yet.
  ASSERT_TRUE(test::WaitFor(
      [&] { return LogCount("talvexid: LoginState from " + client_->UniqueName() + " ignored") > 0; }, kWait));
  EXPECT_EQ(LogCount("---【login-state】 get signal from"), 0u);
  EXPECT_EQ(dc::ReadBool(Property("IsLogin").value_or(dc::Variant())), false);
}

// Any user of the system bus can send a PropertiesChanged with the helper's path and interface;
// only the current owner of the helper's name changes DeviceUnlocked.
TEST_F(AccountObjectTest, HelperPropertiesFromAnotherConnectionChangeNothing) {
  StartObject(false);
  // The line names the helper's unique name, so from here on the watcher listens and knows the
  // owner. A forged signal sent earlier could be missed, and the test would pass for the wrong
  // reason.
  ASSERT_TRUE(test::WaitFor(
      [&] { return LogCount("helper watcher listening; com.talvex.sync.Helper owned by [" + helper_->GetConn()->UniqueName() + "]") > 0; },
      kWait))
      << Log();
  auto forger = dc::Connection::OpenPrivate(dc::Connection::Bus::System);
  ASSERT_TRUE(forger.has_value());
  // The process's shared system connection; its unique name is the address for the direct signal
  // below.
  auto system = dc::SystemBus();
  ASSERT_TRUE(system.has_value());
  // Exactly what the real helper would send to switch the property on. Nothing but the sender
  // differs.
  const std::vector<dc::Variant> unlock = {dc::MakeString("com.talvex.sync.Helper"),
                                           dc::MakeVariantMap({{"DeveloperMode", dc::MakeBool(true)}}),
                                           dc::MakeStrings({})};
  // Broadcast and sent straight to the process.
  ASSERT_TRUE((*forger)->EmitSignal("/com/talvex/sync/Helper", kProps, "PropertiesChanged", unlock));
  ASSERT_TRUE(test::EmitSignalTo(*forger, (*system)->UniqueName(), "/com/talvex/sync/Helper", kProps,
                                 "PropertiesChanged", unlock));
  // Waits for the refusal, so that the property is checked after a forged signal was really looked
  // at.
  ASSERT_TRUE(test::WaitFor(
      [&] { return LogCount("helper properties change from " + (*forger)->UniqueName() + " ignored") > 0; }, kWait));
  EXPECT_FALSE(object_->DeviceUnlocked());
  EXPECT_EQ(dc::ReadBool(Property("DeviceUnlocked").value_or(dc::Variant())), false);
  EXPECT_EQ(signals_->Count(Changes("DeviceUnlocked")), 0u);

  // The helper itself still switches it on.
  helper_->Announce({{"DeveloperMode", dc::MakeBool(true)}});
  // The same content from the owner of the name works. This shows that the watcher was alive and
  // that the sender made the difference.
  ASSERT_TRUE(test::WaitFor([&] { return object_->DeviceUnlocked(); }, kWait));
}

TEST_F(AccountObjectTest, ErrorSignalCarriesTwoTypedArguments) {
  StartObject();
  // Called directly in the process and read back at the client. The arguments must arrive as an
  // int32 and a string, as the introspection data declares them.
  object_->emitErrorSignal(1, "unlock failed");
  auto m = signals_->Wait([](const dc::Message& m) { return m.path == kPath && m.member == "Error"; });
  ASSERT_TRUE(m);
  EXPECT_EQ(m->interface, kInterface);
  ASSERT_EQ(m->args.size(), 2u);
  EXPECT_EQ(dc::ReadInt32(m->args[0]), 1);
  EXPECT_EQ(dc::ReadString(m->args[1]), "unlock failed");
}

TEST_F(AccountObjectTest, LoginWithoutTheCloudServiceIsANamedError) {
  StartObject();
  auto r = Call("Login");
  ASSERT_FALSE(r.has_value());
  // The caller gets an error named after the method, while the cause, the failed call to the cloud
  // service, is in the log.
  EXPECT_EQ(RemoteName(r.error()), "com.talvex.talvexid.Login");
  EXPECT_NE(Log().find("talvexid call kvcloud fail err="), std::string::npos);
}

TEST_F(AccountObjectTest, TokenGeneratorIsKeptWhenGivenNothing) {
  StartObject();
  // Before a generator is set the token is an empty string, not an error.
  EXPECT_EQ(object_->GenerateToken(), "");
  object_->SetTokenGenerator([] { return std::string("access-1"); });
  // An empty function is ignored, so it cannot be used to remove the generator set before it.
  object_->SetTokenGenerator({});
  EXPECT_EQ(object_->GenerateToken(), "access-1");
}

TEST(DecodeUserInfo, NeedsTheTypedKeys) {
  const dc::VariantMap good = {{"UserID", dc::MakeInt64(5)}, {"IsLoggedIn", dc::MakeBool(true)},
                               {"Username", dc::MakeString("bob")}};
  auto info = DecodeUserInfo(good);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->UserID, 5);
  EXPECT_EQ(info->Username, "bob");

  // The types must match exactly, and nothing is converted: an int32 user id is refused although
  // its value 5 would fit, and so is the text "true" for a bool. The last map has both of these
  // keys right and fails on Username alone.
  const std::vector<dc::VariantMap> bad = {
      {},
      {{"UserID", dc::MakeInt32(5)}, {"IsLoggedIn", dc::MakeBool(true)}},
      {{"UserID", dc::MakeInt64(5)}, {"IsLoggedIn", dc::MakeString("true")}},
      {{"UserID", dc::MakeInt64(5)}, {"IsLoggedIn", dc::MakeBool(true)}, {"Username", dc::MakeInt32(1)}},
  };
  for (const auto& m : bad) EXPECT_FALSE(DecodeUserInfo(m));
}

}  // namespace
}  // namespace talvex::service::talvexid
