// talvex-sync-helper as the system bus runs it: bus-activated on a private system bus, on a fake
// machine (a hardware fixture's root tree with stand-in commands), with polkit played by
// python3-dbusmock's polkitd template on the same bus.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/talvex-sync-helper/helper.h"
#include "hardware/machine.h"
#include "infrastructure/errno/coded_error.h"
#include "devcloud/grant_writer.h"
#include "support/bus.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace talvex::test {
namespace {

namespace dc = infrastructure::dbus_conn;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace grant = tools::devcloud::grant;
using cmd::talvex_sync_helper::kDBusInterface;
using cmd::talvex_sync_helper::kDBusName;
using cmd::talvex_sync_helper::kDBusPath;
using cmd::talvex_sync_helper::kUserAdminAction;

// Names the fixture for both the fake machine and the expected ID, so the two always belong
// together.
constexpr char kCase[] = "dmi-placeholder-name";
constexpr char kProps[] = "org.freedesktop.DBus.Properties";
constexpr char kPolkitName[] = "org.freedesktop.PolicyKit1";
constexpr char kPolkitPath[] = "/org/freedesktop/PolicyKit1/Authority";
constexpr char kMock[] = "org.freedesktop.DBus.Mock";
// Long, because a call may first have to wait for the bus to start the helper.
constexpr auto kCallTimeout = 60s;

fs::path SignInfoFixture(const std::string& name) {
  return fs::path(TALVEX_SOURCE_DIR) / "tests/infrastructure/signinfo/fixtures" / name;
}

// The D-Bus error name sent by the peer, or an empty string when the failure did not come from a
// peer. A purely local failure therefore cannot pass for an expected refusal.
std::string RemoteName(const infrastructure::base::Error& e) {
  auto* r = e.Find<dc::RemoteError>();
  return r != nullptr ? r->name : "";
}

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// polkit on the test system bus. Refuses everything until told otherwise.
class PolkitMock {
 public:
  // Returns only once the mock owns the polkit name, so a helper call made afterwards finds it
  // there. A mock that does not come up within 20 seconds throws, with its own output in the
  // message.
  PolkitMock(const TestBus& bus, const fs::path& output)
      : process_(ChildProcess::Options{{"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "polkitd"},
                                       {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}},
                                       {},
                                       output}) {
    if (!WaitFor([&] { return bus.HasOwner(kPolkitName); }, 20s)) {
      throw std::runtime_error("polkit mock did not start: " + Slurp(output));
    }
    auto c = dc::Connection::OpenPrivate(dc::Connection::Bus::System);
    if (!c) throw std::runtime_error(c.error().Text());
    conn_ = *c;
  }

  void Allow(const std::string& action) { Mock("SetAllowed", {dc::MakeStrings({action})}); }
  // The user closes the authentication dialog.
  void Dismiss() {
    // Replaces the template's CheckAuthorization with a fixed reply: not authorized, no challenge,
    // and the detail that marks a dismissed dialog. Nothing here puts the old method back, so an
    // Allow on the same mock no longer has a say in the answer.
    Mock("AddMethod", {dc::MakeString("org.freedesktop.PolicyKit1.Authority"), dc::MakeString("CheckAuthorization"),
                       dc::MakeString("(sa{sv})sa{ss}us"), dc::MakeString("(bba{ss})"),
                       dc::MakeString("ret = (False, False, {'polkit.dismissed': 'true'})")});
  }
  // The arguments of every CheckAuthorization call so far.
  std::vector<std::vector<dc::Variant>> Calls() {
    // The mock returns one structure per call, a timestamp followed by the list of arguments.
    // Child(1) is that list, and each argument is still wrapped in a variant.
    auto r = Mock("GetMethodCalls", {dc::MakeString("CheckAuthorization")});
    std::vector<std::vector<dc::Variant>> out;
    for (const auto& call : r.at(0).Children()) {
      std::vector<dc::Variant> args;
      for (const auto& a : call.Child(1).Children()) args.push_back(a.Unbox());
      out.push_back(std::move(args));
    }
    return out;
  }
  void ClearCalls() { Mock("ClearCalls", {}); }

 private:
  // Throws when the mock itself fails, so a broken mock ends the test instead of looking like an
  // empty list of calls.
  std::vector<dc::Variant> Mock(const char* method, std::vector<dc::Variant> args) {
    auto r = conn_->Call(kPolkitName, kPolkitPath, kMock, method, std::move(args), 10s);
    if (!r) throw std::runtime_error(std::string(method) + ": " + r.error().Text());
    return *r;
  }

  // Declared before the connection and so destroyed after it: the client side goes away before the
  // mock process does.
  ChildProcess process_;
  dc::Conn conn_;
};

// Gives each test its own system bus, work directory and fake machine. The constructor only
// registers the helper; the bus starts it on the first call, so a test can still change the
// machine or the activation before that. Files changed later are seen by a helper that is already
// running.
class HelperTest : public ::testing::Test {
 protected:
  HelperTest() : bus_(TestBus::Kind::System), machine_(kCase) {
    // Comes before any connection is opened: OpenPrivate is given only the kind of bus, not the
    // address of this one.
    bus_.Export();
    machine_.WriteRoot("/usr/share/talvex-talvexid-daemon/settings/settings.ini", "[kvcloud]\nLogLevel=debug\n");
    machine_.WriteRoot("/etc/hostname", "helper-test\n");
    machine_.WriteRoot("/etc/talvex-version", "[Release]\nVersion=20\nType=Professional\n");
    // While this file exists developer mode starts off. Tests remove it to switch the mode on
    // without a grant.
    machine_.WriteRoot("/dev/elf_verifier", "");
    machine_.WriteRoot("/usr/share/ca-certificates/talvex/certs/vendor-ca.crt", Slurp(SignInfoFixture("vendor-ca.crt")));
    fs::create_directories(work_.path() / "home");
    // Long enough that the helper does not leave in the middle of a test. The idle test registers
    // again with a short value.
    Activation("60");
    auto c = dc::Connection::OpenPrivate(dc::Connection::Bus::System);
    EXPECT_TRUE(c.has_value());
    client_ = *c;
  }

  ~HelperTest() override {
    // Stop every helper the bus started for this test, by pid.
    std::istringstream pids(Slurp(work_.path() / "pids"));
    for (pid_t pid; pids >> pid;) {
      // A helper may have ended by itself and its pid may have gone to another process, so the
      // command line is checked before the signal is sent.
      if (Slurp("/proc/" + std::to_string(pid) + "/cmdline").find("talvex-sync-helper") != std::string::npos) {
        ::kill(pid, SIGTERM);
      }
    }
  }

  // The environment of the helper: the fake machine, the stand-ins first on PATH, the bus.
  std::map<std::string, std::string> HelperEnv(const std::string& idle_timeout) const {
    // Also used to run a helper directly in the second-helper test, so that both see the same
    // machine and the same bus.
    return {{"TALVEX_SYSROOT", machine_.root().string()},
            {"HW_CMD_DIR", machine_.cmd().string()},
            {"PATH", machine_.bin().string() + ":/usr/sbin:/usr/bin:/sbin:/bin"},
            {"HOME", (work_.path() / "home").string()},
            {"TALVEX_IDLE_TIMEOUT", idle_timeout},
            {"TALVEXID_OAUTH_URI", "http://127.0.0.1:9"},  // nothing listens there
            {"DBUS_SYSTEM_BUS_ADDRESS", bus_.address()}};
  }

  // The activation file runs a script that starts the helper with that environment, records its
  // pid and, when it ends, its exit status.
  void Activation(const std::string& idle_timeout) const {
    std::string script = "#!/bin/sh\n";
    // Values stand in single quotes, so none of them may contain one.
    for (const auto& [k, v] : HelperEnv(idle_timeout)) script += "export " + k + "='" + v + "'\n";
    const std::string dir = work_.path().string();
    // The helper runs in the background so that its pid can be recorded while it is alive. The
    // shell then waits for it and appends a line such as "1234 0", pid and exit status, which the
    // idle test compares literally.
    script += std::string("'") + HELPER_BINARY + "' >> '" + dir + "/helper.log' 2>&1 &\n";
    script += "pid=$!\necho $pid >> '" + dir + "/pids'\nwait $pid\necho \"$pid $?\" >> '" + dir + "/exits'\n";
    auto path = work_.Write("activate.sh", script);
    fs::permissions(path, fs::perms::owner_all);
    // Calling this again rewrites the same script and registers the same name, which is how a test
    // changes the timeout before its first call.
    bus_.AddService(kDBusName, path.string());
  }

  infrastructure::base::Result<std::vector<dc::Variant>> Call(std::string_view method, std::vector<dc::Variant> args = {},
                                                              std::string_view iface = kDBusInterface) {
    // Addressed by the well-known name, so the bus starts the helper whenever none is running.
    return client_->Call(kDBusName, kDBusPath, iface, method, std::move(args), kCallTimeout);
  }
  infrastructure::base::Result<std::vector<dc::Variant>> Props(std::string_view method, std::vector<dc::Variant> args) {
    return Call(method, std::move(args), kProps);
  }
  // Get makes the helper work the mode out again and may cause a signal. A failed call gives
  // nullopt, which equals neither true nor false, so an error cannot pass for "off".
  std::optional<bool> GetDeveloperMode() {
    auto r = Props("Get", {dc::MakeString(kDBusInterface), dc::MakeString("DeveloperMode")});
    if (!r) return std::nullopt;
    return r->at(0).Get<dc::Variant>()->Get<bool>();
  }
  // Reads the value the helper has stored, without a refresh. Comparing it with GetDeveloperMode
  // shows whether the property itself has moved.
  std::optional<bool> GetAllDeveloperMode() {
    auto r = Props("GetAll", {dc::MakeString(kDBusInterface)});
    if (!r) return std::nullopt;
    return r->at(0).Get<dc::VariantMap>()->at("DeveloperMode").Get<bool>();
  }

  // The helper's PropertiesChanged signals. Signals and replies from the helper arrive in the
  // order it sent them, so once a call has returned every signal sent before its reply is here.
  void WatchSignals() {
    // The queue exists before the match rule is added, so no signal let through by the rule can
    // arrive without a place to go.
    signals_ = client_->Subscribe(20);
    EXPECT_TRUE(client_
                    ->AddMatch("type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
                               "path='/com/talvex/sync/Helper'")
                    .has_value());
  }
  // The next PropertiesChanged already received (the bus's own signals to the client, such as
  // NameAcquired, are skipped).
  std::optional<dc::Message> NextChange() {
    // Does not wait at all. Because of the ordering described above, an empty queue after a
    // finished call proves that no change was announced before its reply.
    while (auto m = signals_->PopFor(0ms)) {
      if (m->member == "PropertiesChanged" && m->path == kDBusPath) return m;
    }
    return std::nullopt;
  }

  std::string ExpectedID() const { return test::hw::ReadFixture(kCase, "expected-id.txt"); }
  fs::path Root(const std::string& relative) const { return machine_.root() / relative; }
  std::string Exits() const { return Slurp(work_.path() / "exits"); }
  // One entry for each start through the bus, in order, including helpers that have ended. The
  // count therefore tells how often the bus activated the helper.
  std::vector<pid_t> Pids() const {
    std::vector<pid_t> out;
    std::istringstream in(Slurp(work_.path() / "pids"));
    for (pid_t pid; in >> pid;) out.push_back(pid);
    return out;
  }

  // A CA of our own and a grant it signs for this machine's hardware ID; the CA is installed as
  // a trusted certificate of the machine.
  std::string GrantForThisMachine() {
    const std::string id = ExpectedID();
    const fs::path dir = work_.path() / "pki";
    fs::create_directories(dir);
    // Makes a self-signed CA, a leaf certificate signed by it, and a signature by the leaf key.
    // The signed text is the hardware ID twice with nothing between: for an ID "abc" it is
    // "abcabc". With set -e the first openssl command that fails ends the script, which the status
    // check below reports.
    std::string script =
        "set -e; cd '" + dir.string() +
        "'\n"
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -subj '/CN=Helper Test CA' -days 3650 "
        "-sha256 -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign\n"
        "openssl req -new -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj '/CN=grant'\n"
        "openssl x509 -req -in leaf.csr -CA ca.crt -CAkey ca.key -set_serial 2 -days 3650 -sha256 -outform DER "
        "-out leaf.der\n"
        "printf '%s%s' '" +
        id + "' '" + id + "' | openssl dgst -sha256 -sign leaf.key -out sig.bin\n";
    auto r = test::Run({"/bin/sh", "-c", script});
    EXPECT_EQ(r.status, 0) << r.output;
    std::string cert = Slurp(dir / "leaf.der"), sig = Slurp(dir / "sig.bin");
    EXPECT_FALSE(cert.empty());
    EXPECT_FALSE(sig.empty());
    // The certificate has to be on the machine before the grant is sent, or the chain would end at
    // an unknown CA.
    machine_.WriteRoot("/usr/share/ca-certificates/talvex/certs/helper-test-ca.crt", Slurp(dir / "ca.crt"));
    // The body is the certificate followed directly by the signature, and the table gives each
    // part's offset and length. With a certificate of 800 bytes and a signature of 256, the
    // entries are 0 and 800, then 800 and 256.
    grant::Bytes body(cert.begin(), cert.end());
    body.insert(body.end(), sig.begin(), sig.end());
    auto g = grant::Grant({{"certificate", 0, static_cast<int64_t>(cert.size())},
                           {"signature", static_cast<int64_t>(cert.size()), static_cast<int64_t>(sig.size())}},
                          body);
    return std::string(g.begin(), g.end());
  }

  // Declared first and so destroyed last: the client connection and its queue are gone before the
  // bus stops. The destructor body runs earlier still, while the pid file exists.
  TestBus bus_;
  TempDir work_;
  hw::Machine machine_;
  dc::Conn client_;
  std::shared_ptr<dc::SignalQueue> signals_;
};

TEST_F(HelperTest, GetHardwareGivesTheMachinesRecordWithFreshHostName) {
  auto r = Call("GetHardware");
  ASSERT_TRUE(r.has_value()) << r.error().Text() << Slurp(work_.path() / "helper.log");
  ASSERT_EQ(r->size(), 1u);
  const dc::Variant& h = r->at(0);
  // Ten plain fields and then a structure of twelve strings, so Child(10) is that structure and
  // Child(7) inside it is its eighth string.
  EXPECT_EQ(h.Signature(), "(sssssbxxss(ssssssssssss))");
  EXPECT_EQ(h.Child(0).Get<std::string>(), ExpectedID());
  EXPECT_EQ(h.Child(1).Get<std::string>(), "helper-test");
  EXPECT_EQ(h.Child(2).Get<std::string>(), "");  // the session daemon fills the user name in
  EXPECT_EQ(h.Child(3).Get<std::string>(), "Talvex Professional 20");
  EXPECT_EQ(h.Child(10).Child(7).Get<std::string>(), "To be filled by O.E.M.");  // product_name

  // The same helper is still running, so the new values show that the host name and the system
  // version are read for each call. Without a Type the system name is just "Talvex 23", and the ID
  // does not depend on either file.
  machine_.WriteRoot("/etc/hostname", "renamed\n");
  machine_.WriteRoot("/etc/talvex-version", "[Release]\nVersion=23\n");
  r = Call("GetHardware");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->at(0).Child(1).Get<std::string>(), "renamed");
  EXPECT_EQ(r->at(0).Child(3).Get<std::string>(), "Talvex 23");
  EXPECT_EQ(r->at(0).Child(0).Get<std::string>(), ExpectedID());
}

TEST_F(HelperTest, IntrospectionMatchesTheFixture) {
  auto r = Call("Introspect", {}, "org.freedesktop.DBus.Introspectable");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  auto expected = Slurp(fs::path(TALVEX_SOURCE_DIR) / "tests/cmd/talvex-sync-helper/fixtures/introspection.xml");
  // Guards against an empty fixture, which would make the comparison below meaningless. That
  // comparison is exact, so a change to the interface or to the layout of the XML needs a new
  // fixture.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(r->at(0).Get<std::string>(), expected);
}

TEST_F(HelperTest, DeveloperModeIsRecomputedByGetOnlyAndAnnouncedOnce) {
  WatchSignals();
  EXPECT_EQ(GetDeveloperMode(), false);
  EXPECT_EQ(GetAllDeveloperMode(), false);

  // Without the verifier device the mode is on; GetAll and IsDeveloperMode do not refresh the
  // property.
  fs::remove(Root("dev/elf_verifier"));
  EXPECT_EQ(GetAllDeveloperMode(), false);
  auto is = Call("IsDeveloperMode");
  ASSERT_TRUE(is.has_value()) << is.error().Text();
  EXPECT_EQ(is->at(0).Get<bool>(), true);
  EXPECT_EQ(GetAllDeveloperMode(), false);
  // IsDeveloperMode has just answered true while the stored property stayed false, so there was no
  // change to announce.
  EXPECT_FALSE(NextChange().has_value());

  // This Get stores the new value and sends the signal before its own reply, which is why
  // NextChange finds it without waiting.
  EXPECT_EQ(GetDeveloperMode(), true);
  auto changed = NextChange();
  ASSERT_TRUE(changed.has_value());
  ASSERT_EQ(changed->args.size(), 3u);
  EXPECT_EQ(changed->args[0].Get<std::string>(), kDBusInterface);
  auto values = changed->args[1].Get<dc::VariantMap>();
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(values->size(), 1u);
  EXPECT_EQ(values->at("DeveloperMode").Get<bool>(), true);
  // The third argument lists properties whose new value is left out. It is empty because the value
  // itself travels in the second.
  EXPECT_EQ(changed->args[2].Get<std::vector<std::string>>(), std::vector<std::string>{});
  EXPECT_FALSE(NextChange().has_value());

  // The recomputed value equals the stored one, so no second signal goes out.
  EXPECT_EQ(GetDeveloperMode(), true);
  EXPECT_EQ(GetAllDeveloperMode(), true);
  EXPECT_FALSE(NextChange().has_value());

  // Back off on disk: the next Get finds it.
  machine_.WriteRoot("/dev/elf_verifier", "");
  EXPECT_EQ(GetDeveloperMode(), false);
  changed = NextChange();
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->args[1].Get<dc::VariantMap>()->at("DeveloperMode").Get<bool>(), false);
}

TEST_F(HelperTest, PropertyErrors) {
  auto set = Props("Set", {dc::MakeString(kDBusInterface), dc::MakeString("DeveloperMode"),
                           dc::Variant::Box(dc::MakeBool(true))});
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(RemoteName(set.error()), "org.freedesktop.DBus.Properties.Error.ReadOnly");
  // The batch setter is a separate way in and has to refuse the write just as Set does.
  auto batch = Props("SetBatch", {dc::MakeString(kDBusInterface), dc::MakeStrings({}),
                                  dc::MakeVariantMap({{"DeveloperMode", dc::MakeBool(true)}})});
  ASSERT_FALSE(batch.has_value());
  EXPECT_EQ(RemoteName(batch.error()), "org.freedesktop.DBus.Properties.Error.ReadOnly");
  EXPECT_EQ(GetDeveloperMode(), false);

  // A foreign interface and an unknown property give different error names, so a caller can tell
  // them apart.
  auto other = Props("Get", {dc::MakeString("com.talvex.sync.Other"), dc::MakeString("DeveloperMode")});
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(RemoteName(other.error()), "org.freedesktop.DBus.Error.UnknownInterface");
  EXPECT_EQ(other.error().Text(), "Object does not implement the interface");

  auto unknown = Props("Get", {dc::MakeString(kDBusInterface), dc::MakeString("Nope")});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(RemoteName(unknown.error()), "org.freedesktop.DBus.Properties.Error.PropertyNotFound");
}

TEST_F(HelperTest, EnableDeveloperModeAllowedStoresTheGrantAndAnnouncesIt) {
  PolkitMock polkit(bus_, work_.path() / "polkit.log");
  polkit.Allow(kUserAdminAction);
  // Made before the first call to the helper, so the test CA is already installed when it starts.
  const std::string grant = GrantForThisMachine();
  WatchSignals();
  // Starts the helper and settles the stored value at false, so the signal checked later can only
  // come from enabling the mode.
  EXPECT_EQ(GetDeveloperMode(), false);

  auto r = Call("EnableDeveloperMode", {dc::MakeBytes(Bytes(grant))});
  ASSERT_TRUE(r.has_value()) << r.error().Text() << Slurp(work_.path() / "helper.log");
  // The grant is kept byte for byte as it was sent, and a separate file records that the mode was
  // enabled.
  EXPECT_EQ(Slurp(Root("var/lib/talvex/developer-mode/signature")), grant);
  EXPECT_EQ(Slurp(Root("var/lib/talvex/developer-mode/enabled")), "1");
  auto changed = NextChange();
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->args[1].Get<dc::VariantMap>()->at("DeveloperMode").Get<bool>(), true);
  EXPECT_EQ(GetAllDeveloperMode(), true);

  // polkit was asked about the caller, with user interaction allowed.
  auto calls = polkit.Calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 5u);
  // The arguments are subject, action, details, flags and cancellation ID. The subject is the
  // caller's unique bus name, not the helper's, since it is the caller who needs the permission.
  // Flag value 1 permits a dialog.
  EXPECT_EQ(calls[0][0].Child(0).Get<std::string>(), "system-bus-name");
  auto details = calls[0][0].Child(1).Get<dc::VariantMap>();
  ASSERT_TRUE(details.has_value());
  EXPECT_EQ(details->at("name").Get<std::string>(), client_->UniqueName());
  EXPECT_EQ(calls[0][1].Get<std::string>(), kUserAdminAction);
  EXPECT_EQ(calls[0][2].NChildren(), 0u);
  EXPECT_EQ(calls[0][3].Get<uint32_t>(), 1u);
  EXPECT_EQ(calls[0][4].Get<std::string>(), "");

  // On now: the next call succeeds at once, whatever it carries.
  polkit.ClearCalls();
  r = Call("EnableDeveloperMode", {dc::MakeBytes(Bytes("anything"))});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(polkit.Calls().empty());
  EXPECT_EQ(Slurp(Root("var/lib/talvex/developer-mode/signature")), grant);
}

TEST_F(HelperTest, EnableDeveloperModeRefusals) {
  PolkitMock polkit(bus_, work_.path() / "polkit.log");
  WatchSignals();
  const std::string caller = client_->UniqueName();
  // The cases share one mock and run in order. The permission given for the wrong machine still
  // holds for the garbage grant, which is why that setup is empty, and the dismissed case must
  // stay last because it replaces the mock's answer for good. An empty grant is refused before
  // polkit is asked, hence its count of 0.
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::string grant;
    const char* text;
    size_t polkit_calls;
    std::string logged;      // what the helper logs about it
    std::string not_logged;  // and what it does not
  } cases[] = {
      {"empty grant", [] {}, "", "1001: invalid arguments", 0, "", "UserAdminCheck"},
      {"refused", [] {}, Slurp(SignInfoFixture("valid-h1.grant")), "1008: no permission", 1,
       "getDetailsKey fail err=key dont exist in details,sysBusName=" + caller + ",inf=<nil>", ""},
      {"allowed, but signed for another machine", [&] { polkit.Allow(kUserAdminAction); },
       Slurp(SignInfoFixture("valid-h1.grant")), "1006: failed to verify signature", 1,
       ",_helper.hw.ID=" + ExpectedID() + "\n", "UserAdminCheck"},
      {"allowed, garbage", [] {}, "not a grant", "1006: failed to verify signature", 1, "developermode.VerifySignature fail",
       ""},
      // A dismissed dialog is a refusal with an empty text, logged by nobody but the method.
      {"dismissed", [&] { polkit.Dismiss(); }, Slurp(SignInfoFixture("valid-h1.grant")), "1008: no permission", 1,
       "utils.UserAdminCheck fail err=\n", "getDetailsKey"},
  };
  const fs::path log = work_.path() / "helper.log";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    polkit.ClearCalls();
    c.setup();
    // Remembers the length of the log so that only what this call adds is searched. This works
    // because the helper writes its lines before it replies.
    const size_t log_before = Slurp(log).size();
    auto r = Call("EnableDeveloperMode", {dc::MakeBytes(Bytes(c.grant))});
    const std::string logged = Slurp(log).substr(log_before);
    // An empty string in the table means there is nothing to check, so it is skipped.
    if (!c.logged.empty()) {
      EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    }
    if (!c.not_logged.empty()) {
      EXPECT_EQ(logged.find(c.not_logged), std::string::npos) << logged;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(RemoteName(r.error()), "com.talvex.sync.Helper.EnableDeveloperMode");
    EXPECT_EQ(r.error().Text(), c.text);
    EXPECT_EQ(polkit.Calls().size(), c.polkit_calls);
    // Nothing written, nothing announced.
    EXPECT_EQ(Slurp(Root("var/lib/talvex/developer-mode/signature")), "");
    // The file exists but is empty, already after the first case, so its presence says nothing
    // about a stored grant. The missing "enabled" file shows that the mode was not switched on.
    EXPECT_TRUE(fs::exists(Root("var/lib/talvex/developer-mode/signature")));
    EXPECT_FALSE(fs::exists(Root("var/lib/talvex/developer-mode/enabled")));
    EXPECT_FALSE(NextChange().has_value());
  }
  EXPECT_EQ(GetDeveloperMode(), false);
}

TEST_F(HelperTest, EnableDeveloperModeWhenAlreadyOnAsksNobody) {
  PolkitMock polkit(bus_, work_.path() / "polkit.log");
  // Done before the first call, so the helper finds the mode on from the start. The text sent is
  // no valid grant, and the call succeeds only because the mode is looked at before the grant.
  fs::remove(Root("dev/elf_verifier"));
  auto r = Call("EnableDeveloperMode", {dc::MakeBytes(Bytes("not a grant"))});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(polkit.Calls().empty());
  EXPECT_EQ(Slurp(Root("var/lib/talvex/developer-mode/signature")), "");
  EXPECT_FALSE(fs::exists(Root("var/lib/talvex/developer-mode/enabled")));
}

TEST_F(HelperTest, PrivacyConsents) {
  auto before = Call("HasConfirmPrivacy", {dc::MakeString("sync")});
  ASSERT_FALSE(before.has_value());  // nobody ever confirmed: the file's error, not false
  EXPECT_EQ(RemoteName(before.error()), "com.talvex.sync.Helper.HasConfirmPrivacy");
  EXPECT_FALSE(before.error().Text().empty());

  ASSERT_TRUE(Call("ConfirmPrivacy", {dc::MakeString("sync")}).has_value());
  auto has = Call("HasConfirmPrivacy", {dc::MakeString("sync")});
  ASSERT_TRUE(has.has_value()) << has.error().Text();
  EXPECT_EQ(has->at(0).Get<bool>(), true);
  // Now that the consents file exists, a key that was never confirmed is a plain false and no
  // longer an error.
  auto other = Call("HasConfirmPrivacy", {dc::MakeString("other")});
  ASSERT_TRUE(other.has_value()) << other.error().Text();
  EXPECT_EQ(other->at(0).Get<bool>(), false);
  EXPECT_NE(Slurp(Root("var/cache/talvex/talvex-sync-daemon/privacy.json")).find("\"sync\""), std::string::npos);
}

TEST_F(HelperTest, ConfirmPrivacyRefusesKeysOutsideTheLimitsWithoutTouchingTheFile) {
  // One character over the limit, a full mebibyte, and a short key with a line break in it.
  for (const std::string& key : {std::string(257, 'k'), std::string(1u << 20, 'k'), std::string("sync\nforged line")}) {
    auto r = Call("ConfirmPrivacy", {dc::MakeString(key)});
    ASSERT_FALSE(r.has_value()) << key.size();
    EXPECT_EQ(RemoteName(r.error()), "com.talvex.sync.Helper.ConfirmPrivacy");
    EXPECT_FALSE(r.error().Text().empty());
  }
  // Not even the directory may appear. The accepted key of 256 characters, the longest allowed,
  // comes after this check because storing it creates the file.
  EXPECT_FALSE(fs::exists(Root("var/cache/talvex/talvex-sync-daemon")));
  EXPECT_TRUE(Call("ConfirmPrivacy", {dc::MakeString(std::string(256, 'k'))}).has_value());
}

TEST_F(HelperTest, BindingMethodsRefuseEmptyArgumentsWithoutARequest) {
  const std::string invalid = infrastructure::errno_::ErrParamInvalid.Error();
  struct Case {
    const char* method;
    std::vector<std::string> args;
  } cases[] = {
      {"LocalBindCheck", {"qvsid", ""}},
      {"LocalBindCheck", {"", "uuid"}},
      {"SendResetCaptcha", {"", "account"}},
      {"SendResetCaptcha", {"ubid", ""}},
      {"VerifyResetCaptcha", {"ubid", "account", ""}},
      {"VerifyResetCaptcha", {"", "account", "code"}},
  };
  for (const auto& c : cases) {
    std::vector<dc::Variant> args;
    for (const auto& a : c.args) args.push_back(dc::MakeString(a));
    auto r = Call(c.method, std::move(args));
    ASSERT_FALSE(r.has_value()) << c.method;
    // These methods answer with the generic D-Bus error name and put the details in the JSON text,
    // unlike the privacy and developer mode methods, whose error names end in the method's own
    // name.
    EXPECT_EQ(RemoteName(r.error()), "org.freedesktop.DBus.Error.Failed") << c.method;
    EXPECT_EQ(r.error().Text(), invalid) << c.method;
  }
  // The loop compares only with the constant, so the literal is pinned here. Clients receive
  // exactly this text.
  EXPECT_EQ(invalid, R"({"code":7501,"msg":"param invalid","data":null})");
}

TEST_F(HelperTest, DeviceIdentityAndRequestErrorsInTheCodedForm) {
  // A stored identity is answered as it is, without any request.
  machine_.WriteRoot("/etc/talvex-talvexid-daemon/qvsid", "qvsid-stored");
  auto id = Call("QVSID");
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  EXPECT_EQ(id->at(0).Get<std::string>(), "qvsid-stored");

  // The account server cannot be reached: the error arrives as a coded JSON record.
  auto r = Call("LocalBindCheck", {dc::MakeString("qvsid-stored"), dc::MakeString("uuid")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(RemoteName(r.error()), "org.freedesktop.DBus.Error.Failed");
  // rfind with position 0 tests for a prefix. The code itself is left open; the next check only
  // rules out the record for bad arguments, so the request must have got past the argument check.
  EXPECT_EQ(r.error().Text().rfind("{\"code\":", 0), 0u) << r.error().Text();
  EXPECT_NE(r.error().Text(), infrastructure::errno_::ErrParamInvalid.Error());
}

TEST_F(HelperTest, SecondHelperExitsWhileTheFirstOwnsTheName) {
  // Makes the bus start the first helper, so the name is taken before the second one runs.
  ASSERT_TRUE(Call("IsDeveloperMode").has_value());
  ASSERT_TRUE(bus_.HasOwner(kDBusName));
  auto second = test::Run({HELPER_BINARY}, HelperEnv("60"));
  EXPECT_EQ(second.status, 1) << second.output;
  EXPECT_NE(second.output.find("Failed to register dbus name:name com.talvex.sync.Helper already obtain"),
            std::string::npos)
      << second.output;
  // The first one still answers.
  ASSERT_TRUE(Call("IsDeveloperMode").has_value());
  // The second helper was run directly and so left no entry. A single pid means that the bus never
  // had to start a replacement for the first.
  EXPECT_EQ(Pids().size(), 1u);
}

TEST_F(HelperTest, IdleHelperExitsWithStatusZeroAndIsActivatedAgain) {
  // Replaces the long timeout set by the fixture, and must come before the first call because the
  // helper gets the value from its environment at start.
  Activation("0.5");
  ASSERT_TRUE(Call("IsDeveloperMode").has_value());
  auto first = Pids();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(WaitFor([&] { return !Exits().empty(); }, 60s)) << "the helper did not exit by itself";
  EXPECT_EQ(Exits(), std::to_string(first[0]) + " 0\n");
  // The bus may notice the closed connection slightly after the process has ended. Waiting for the
  // name to be released makes sure that the next call starts a new helper.
  EXPECT_TRUE(WaitFor([&] { return !bus_.HasOwner(kDBusName); }));

  ASSERT_TRUE(Call("IsDeveloperMode").has_value());
  auto again = Pids();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_NE(again[1], first[0]);
}

}  // namespace
}  // namespace talvex::test
