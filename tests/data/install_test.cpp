// The install layout: `cmake --install` (staged with DESTDIR, as a package build does) puts every
// file where the system looks for it, and the installed bus and unit files are accepted by the
// bus daemon and by systemd's checker.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/user.h"

namespace talvex::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The other INSTALL_* directories are joined behind this prefix, so they have to be relative
// paths: joining an absolute one with fs::path's / would discard everything to its left, the
// staging directory included.
const std::string kPrefix = INSTALL_PREFIX;
const std::string kLibexec = std::string(INSTALL_LIBEXECDIR) + "/talvex";

// gtest builds a new fixture for each test, so each one runs its own install into its own empty
// directory and can't see files left by another.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // DESTDIR is put in front of the absolute install paths, so the run fills the temporary tree
    // and needs no rights to write to the real prefix.
    auto r = test::Run({CMAKE_COMMAND, "--install", TALVEX_BINARY_DIR}, {{"DESTDIR", dest_.path().string()}}, 120s);
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to inspect a
    // half-filled tree.
    ASSERT_EQ(r.status, 0) << r.output;
  }
  // Where a file installed under the prefix lands in the staging tree.
  fs::path Staged(const std::string& relative) const {
    // relative_path() drops the leading slash of the prefix; otherwise the join would replace the
    // staging directory. With /tmp/x as staging directory and /usr as prefix, "bin/talvexidctl"
    // becomes /tmp/x/usr/bin/talvexidctl.
    return dest_.path() / fs::path(kPrefix).relative_path() / relative;
  }
  // Returns the value of the first line that begins with the key and an equals sign, whatever
  // section it stands in. A file that can't be opened yields no lines and ends in the same
  // placeholder as a missing key.
  std::string Line(const std::string& relative, const std::string& key) const {
    std::ifstream in(Staged(relative));
    for (std::string line; std::getline(in, line);) {
      // The equals sign is part of the match, so asking for "Exec" does not pick up an
      // "ExecStart=" line.
      if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    return "<no " + key + ">";
  }

  TempDir dest_;
};

TEST_F(InstallTest, EveryFileLandsWhereTheSystemLooksForIt) {
  const std::string data = INSTALL_DATADIR;
  const std::string dbus = data + "/dbus-1";
  struct Entry {
    std::string path;
    bool program;
  };
  // Paths are relative to the prefix, as Staged() expects. The flag marks files that must also
  // carry execute permission.
  const std::vector<Entry> files = {
      {std::string(INSTALL_BINDIR) + "/talvexidctl", true},
      {kLibexec + "/talvex-talvexid-daemon", true},
      {kLibexec + "/talvex-sync-helper", true},
      {dbus + "/services/com.talvex.talvexid.service", false},
      {dbus + "/services/com.talvex.kvcloud.Daemon.service", false},
      {dbus + "/system-services/com.talvex.sync.Helper.service", false},
      {dbus + "/system.d/com.talvex.sync.Helper.conf", false},
      {dbus + "/interfaces/com.talvex.talvexid.xml", false},
      {dbus + "/interfaces/com.talvex.kvcloud.Daemon.xml", false},
      {dbus + "/interfaces/com.talvex.sync.Daemon.xml", false},
      {dbus + "/interfaces/com.talvex.sync.Helper.xml", false},
      {"lib/systemd/system/talvex-sync-helper.service", false},
      {"lib/systemd/user/talvex-talvexid-daemon.service", false},
      {data + "/talvex-talvexid-daemon/settings/settings.ini", false},
      {std::string(INSTALL_MANDIR) + "/man1/talvexidctl.1", false},
      {std::string(INSTALL_MANDIR) + "/man8/talvex-talvexid-daemon.8", false},
      {std::string(INSTALL_MANDIR) + "/man8/talvex-sync-helper.8", false},
      {data + "/bash-completion/completions/talvexidctl", false},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    const auto path = Staged(f.path);
    // This has to be fatal: fs::file_size below throws when the file does not exist.
    ASSERT_TRUE(fs::is_regular_file(path)) << path;
    EXPECT_GT(fs::file_size(path), 0u);
    if (f.program) {
      EXPECT_EQ(::access(path.c_str(), X_OK), 0) << path;
    }
  }

  // Activation files and units start the installed programs.
  const std::string daemon = kPrefix + "/" + kLibexec + "/talvex-talvexid-daemon";
  // The wanted paths carry the prefix but not the staging directory. A DESTDIR that leaked into an
  // installed file would therefore show up as a mismatch.
  const std::string helper = kPrefix + "/" + kLibexec + "/talvex-sync-helper";
  struct Exec {
    std::string file, key, want;
  };
  // Values are compared whole, so an argument added after a program's path in one of these files
  // needs a change here too.
  for (const auto& e : std::vector<Exec>{
           {dbus + "/services/com.talvex.talvexid.service", "Exec", daemon},
           {dbus + "/services/com.talvex.talvexid.service", "Name", "com.talvex.talvexid"},
           {dbus + "/services/com.talvex.kvcloud.Daemon.service", "Exec", daemon},
           {dbus + "/services/com.talvex.kvcloud.Daemon.service", "Name", "com.talvex.kvcloud.Daemon"},
           {dbus + "/system-services/com.talvex.sync.Helper.service", "Exec", helper},
           {dbus + "/system-services/com.talvex.sync.Helper.service", "User", "root"},
           {"lib/systemd/system/talvex-sync-helper.service", "ExecStart", helper},
           {"lib/systemd/user/talvex-talvexid-daemon.service", "ExecStart", daemon},
       }) {
    EXPECT_EQ(Line(e.file, e.key), e.want) << e.file;
  }

  // The manual pages render without warnings.
  for (const auto& page : {"man1/talvexidctl.1", "man8/talvex-talvexid-daemon.8", "man8/talvex-sync-helper.8"}) {
    // The order of the redirections matters: stderr first goes where stdout points, then stdout
    // alone is dropped. What is left to capture is the warnings, not the rendered page.
    auto r = test::Run({"/bin/sh", "-c", "man --warnings -l '" + Staged(std::string(INSTALL_MANDIR) + "/" + page).string() +
                                       "' 2>&1 >/dev/null"},
                 {{"MANWIDTH", "80"}, {"LC_ALL", "C.UTF-8"}});
    // 127 is the shell's status for a command it can't find. Failures recorded earlier in this
    // test still count despite the skip.
    if (r.status == 127) GTEST_SKIP() << "man is not installed";
    EXPECT_EQ(r.output, "") << page;
  }
}

// A bus daemon started with the installed files; stopped by pid.
class BusWithInstalledFiles {
 public:
  // Writes the configuration and starts the daemon, but does not wait for it. Callers check
  // Ready() before the first Send().
  BusWithInstalledFiles(const TempDir& dir, const std::string& name, const std::string& config) {
    socket_ = dir.path() / (name + ".socket");
    auto file = dir.path() / (name + ".conf");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the daemon reads it. EXTERNAL authentication identifies a client by the user id
    // of its process, which is what the per-user check relies on.
    std::ofstream(file) << "<busconfig><listen>unix:path=" << socket_.string() << "</listen><auth>EXTERNAL</auth>"
                        << config << "</busconfig>\n";
    log_ = dir.path() / (name + ".log");
    // Without --nofork the daemon would move to the background and the child process watched by
    // Running() would exit at once.
    daemon_ = std::make_unique<ChildProcess>(
        ChildProcess::Options{{"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + file.string()}, {}, {}, log_});
  }
  std::string address() const { return "unix:path=" + socket_.string(); }
  // The wait also ends when the daemon dies, so a rejected configuration fails early instead of
  // using up the 10 seconds. Running() is asked again because either condition may have ended the
  // wait.
  bool Ready() { return WaitFor([&] { return fs::exists(socket_) || !daemon_->Running(); }, 10s) && daemon_->Running(); }
  std::string Log() const { return Slurp(log_); }
  // The first element of args is the interface and member, the rest are typed arguments such as
  // "uint32:0". Without a user, the call is made as the user running the test.
  RunResult Send(const std::vector<std::string>& args, std::optional<Credentials> user = std::nullopt) const {
    // --print-reply makes dbus-send wait for the answer and exit with an error when the bus
    // refuses; the status checks depend on that.
    std::vector<std::string> argv = {"dbus-send", "--bus=" + address(), "--print-reply", "--dest=org.freedesktop.DBus",
                                     "/org/freedesktop/DBus"};
    argv.insert(argv.end(), args.begin(), args.end());
    return user ? RunAs(*user, argv) : test::Run(argv);
  }

 private:
  fs::path socket_, log_;
  std::unique_ptr<ChildProcess> daemon_;
};

// The default policy of a distribution's system bus: nobody owns a name or receives calls unless a
// policy file allows it.
constexpr char kSystemPolicy[] = R"(<policy context="default">
  <allow user="*"/>
  <deny own="*"/>
  <deny send_type="method_call"/>
  <allow send_type="signal"/>
  <allow send_requested_reply="true" send_type="method_return"/>
  <allow send_requested_reply="true" send_type="error"/>
  <allow receive_type="method_call"/>
  <allow receive_type="method_return"/>
  <allow receive_type="error"/>
  <allow receive_type="signal"/>
  <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
  <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
</policy>)";

TEST_F(InstallTest, TheBusDaemonLoadsTheInstalledActivationFilesAndPolicy) {
  const auto dbus = Staged(std::string(INSTALL_DATADIR) + "/dbus-1");
  TempDir work;
  // The refused request further down is sent by another user, who must be able to enter this
  // directory to reach the socket. The option adds to the owner's permissions instead of replacing
  // them.
  fs::permissions(work.path(), fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);

  BusWithInstalledFiles session(work, "session",
                                "<type>session</type><servicedir>" + (dbus / "services").string() +
                                    "</servicedir><policy context=\"default\"><allow user=\"*\"/>"
                                    "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                    "<allow own=\"*\"/></policy>");
  ASSERT_TRUE(session.Ready()) << session.Log();
  auto names = session.Send({"org.freedesktop.DBus.ListActivatableNames"});
  ASSERT_EQ(names.status, 0) << names.output;
  // Every installed activation file is one the bus accepts, under the name of its file.
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dbus / "services")) {
    // stem() removes just the last extension: com.talvex.kvcloud.Daemon.service gives
    // com.talvex.kvcloud.Daemon.
    const std::string name = entry.path().stem().string();
    // The quotes belong to the search text, so a name that is merely part of a longer one does not
    // match.
    EXPECT_NE(names.output.find("\"" + name + "\""), std::string::npos) << name << names.output << session.Log();
    ++files;
  }
  // Keeps the loop from passing without having checked anything when the directory is empty.
  EXPECT_GE(files, 2u);

  // A system bus as the distribution configures it (nobody may own names unless a policy file
  // allows it), with the installed policy included.
  BusWithInstalledFiles system(work, "system",
                               "<type>system</type><servicedir>" + (dbus / "system-services").string() +
                                   "</servicedir>" + kSystemPolicy + "<includedir>" + (dbus / "system.d").string() +
                                   "</includedir>");
  // In bus policy a later matching rule overrides an earlier one, which is why the included
  // directory follows the denying rules in the configuration.
  ASSERT_TRUE(system.Ready()) << system.Log();
  // This call gets through the general ban on method calls because kSystemPolicy allows the bus's
  // own interface explicitly.
  auto system_names = system.Send({"org.freedesktop.DBus.ListActivatableNames"});
  ASSERT_EQ(system_names.status, 0) << system_names.output;
  EXPECT_NE(system_names.output.find("\"com.talvex.sync.Helper\""), std::string::npos) << system_names.output
                                                                                      << system.Log();
  // The policy file is in force: root may own the helper's name, another user may not.
  auto own = system.Send({"org.freedesktop.DBus.RequestName", "string:com.talvex.sync.Helper", "uint32:0"});
  EXPECT_EQ(own.status, 0) << own.output << system.Log();
  // Switching to another user takes root. Without root or a session user, the refusal goes
  // unchecked.
  if (auto user = SessionUser(); user && getuid() == 0) {
    auto refused = system.Send({"org.freedesktop.DBus.RequestName", "string:com.talvex.sync.Helper", "uint32:0"},
                               user->ids);
    EXPECT_NE(refused.status, 0) << refused.output;
    // A bare failure could also mean that the user never reached the socket; the error name shows
    // that the policy refused the request.
    EXPECT_NE(refused.output.find("AccessDenied"), std::string::npos) << refused.output;
  }
}

TEST_F(InstallTest, SystemdAcceptsTheInstalledUnits) {
  if (test::Run({"/bin/sh", "-c", "command -v systemd-analyze"}).status != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed; the units are not verified";
  }
  TempDir work;
  const auto runtime = work.path() / "runtime";
  fs::create_directories(runtime);
  // A user's runtime directory is expected to be accessible to its owner alone, so the permissions
  // are replaced, not added to.
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  struct Unit {
    std::string path;
    bool user;
  };
  for (const auto& unit : std::vector<Unit>{{"lib/systemd/system/talvex-sync-helper.service", false},
                                            {"lib/systemd/user/talvex-talvexid-daemon.service", true}}) {
    SCOPED_TRACE(unit.path);
    // The unit as installed, starting the staged program (the checker wants it to exist).
    std::ifstream in(Staged(unit.path));
    std::string text, line;
    while (std::getline(in, line)) {
      // 10 is the length of "ExecStart=". The staging path goes directly before the value, so
      // "ExecStart=/usr/x" becomes "ExecStart=/tmp/d/usr/x"; this works as long as the value
      // begins with the path itself.
      if (line.rfind("ExecStart=", 0) == 0) line = "ExecStart=" + dest_.path().string() + line.substr(10);
      text += line + "\n";
    }
    // The copy keeps its file name because systemd takes the unit's name and type from it.
    const auto copy = work.path() / fs::path(unit.path).filename();
    std::ofstream(copy) << text;
    std::vector<std::string> argv = {"systemd-analyze"};
    if (unit.user) argv.push_back("--user");
    argv.insert(argv.end(), {"verify", "--man=no", copy.string()});
    auto r = test::Run(argv, {{"XDG_RUNTIME_DIR", runtime.string()}, {"SYSTEMD_LOG_COLOR", "0"}});
    EXPECT_EQ(r.status, 0) << r.output;
    // The checker can report a problem and still exit with 0, so the output has to be empty as
    // well.
    EXPECT_EQ(r.output, "") << "warnings about the unit";
  }
}

}  // namespace
}  // namespace talvex::test
