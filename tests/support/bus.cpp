/*
 * Starts a private dbus-daemon and a gnome-keyring as child processes and returns from each
 * constructor only once the daemon answers. A TestBus fills in a configuration template, runs the
 * daemon on it and reads the address from the daemon's own output; a TestKeyring is then started
 * on that address, so the bus has to be built first and outlive it. Readiness is found by polling,
 * and a daemon that isn't ready in time makes the constructor throw with the daemon's output in
 * the message.
 */
#include "support/bus.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace talvex::test {
namespace {

// @DIR@ stands here twice, for the socket and for the activation directory, so both come to lie in
// the bus's own temporary directory.
constexpr const char* kConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>@TYPE@</type>
  <listen>unix:path=@DIR@/bus_socket</listen>
  <auth>EXTERNAL</auth>
  <servicedir>@DIR@/services</servicedir>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow receive_sender="*" eavesdrop="true"/>
  </policy>
  <limit name="reply_timeout">60000</limit>
</busconfig>
)";

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that contains the placeholder
  // isn't replaced again: "a@DIR@b" with "/t" becomes "a/tb" and pos moves from 1 to 3. An empty
  // from would match at every step and the loop would never end.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
  return s;
}

}  // namespace

TestBus::TestBus(Kind kind) : kind_(kind) {
  service_dir_ = dir_.path() / "services";
  std::filesystem::create_directories(service_dir_);
  // The socket lies in this directory: programs of every user reach it (the policy lets them in).
  std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                std::filesystem::perms::group_exec |
                                                std::filesystem::perms::others_read |
                                                std::filesystem::perms::others_exec);
  std::string config = ReplaceAll(kConfig, "@TYPE@", kind == Kind::Session ? "session" : "system");
  config = ReplaceAll(config, "@DIR@", dir_.path().string());
  auto config_path = dir_.Write("bus.conf", config);
  auto out = dir_.path() / "bus.out";
  // --print-address=1 sends the address to standard output, which goes to bus.out. --nofork keeps
  // the daemon in the child itself, so pid() and the stop on destruction reach it.
  daemon_ = std::make_unique<ChildProcess>(ChildProcess::Options{
      {"dbus-daemon", "--config-file=" + config_path.string(), "--nofork", "--nopidfile", "--print-address=1"},
      {},
      {},
      out});
  // The file may be read while the daemon is still writing: only a line ended by its newline
  // counts as the address.
  bool ok = WaitFor([&] {
    auto text = Slurp(out);
    auto nl = text.find('\n');
    if (nl == std::string::npos) return false;
    address_ = text.substr(0, nl);
    return true;
  });
  if (!ok) throw std::runtime_error("dbus-daemon did not start: " + Slurp(out));
}

// Members go in reverse order of declaration, so daemon_ is stopped before dir_, which holds its
// socket and output, is destroyed.
TestBus::~TestBus() = default;

// Replaces a value already set. A ChildProcess started afterwards inherits it, since it copies
// this process's environment.
void TestBus::Export() const {
  ::setenv(kind_ == Kind::Session ? "DBUS_SESSION_BUS_ADDRESS" : "DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
}

void TestBus::AddService(std::string_view name, std::string_view exec) const {
  std::ofstream f(service_dir_ / (std::string(name) + ".service"));
  f << "[D-BUS Service]\nName=" << name << "\nExec=" << exec << "\n";
  if (kind_ == Kind::System) f << "User=root\n";
}

// A dbus-send that fails counts as "no owner", so callers can simply poll this while a service
// starts.
bool TestBus::HasOwner(std::string_view name) const {
  auto r = Run({"dbus-send", "--bus=" + address_, "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus.NameHasOwner", "string:" + std::string(name)});
  return r.status == 0 && r.output.find("boolean true") != std::string::npos;
}

TestKeyring::TestKeyring(const TestBus& session_bus, const std::optional<TestUser>& user) {
  // The password comes from a file rather than a pipe, so that the child is the daemon itself
  // (pid() is gnome-keyring's own pid: tests stop and continue it).
  auto password = home_.Write(".keyring-password", "test-password");
  std::optional<Credentials> ids;
  // The home changes hands before the child starts: the shell opens the password file only after
  // it has taken the user's ids.
  if (user) {
    user->Own(home_.path());
    ids = user->ids;
  }
  daemon_ = std::make_unique<ChildProcess>(ChildProcess::Options{
      {"/bin/sh", "-c",
       "exec gnome-keyring-daemon --foreground --unlock --components=secrets < '" + password.string() + "'"},
      {{"HOME", home_.path().string()}, {"DBUS_SESSION_BUS_ADDRESS", session_bus.address()}},
      {"XDG_RUNTIME_DIR", "DISPLAY", "WAYLAND_DISPLAY"},
      home_.path() / "keyring.out",
      ids});
  if (!WaitFor([&] { return session_bus.HasOwner("org.freedesktop.secrets"); }, std::chrono::seconds(10))) {
    throw std::runtime_error("gnome-keyring did not start: " + Slurp(home_.path() / "keyring.out"));
  }
  // The name is taken before the login collection is created and unlocked: wait for the collection
  // behind the alias "default" too.
  auto has_login = [&] {
    // While no collection has the alias the call still succeeds, with the path "/", so the exit
    // status alone proves nothing.
    auto r = Run({"dbus-send", "--bus=" + session_bus.address(), "--print-reply", "--dest=org.freedesktop.secrets",
                  "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.ReadAlias", "string:default"});
    return r.status == 0 && r.output.find("/org/freedesktop/secrets/collection/") != std::string::npos;
  };
  if (!WaitFor(has_login, std::chrono::seconds(10))) {
    throw std::runtime_error("gnome-keyring has no login collection: " + Slurp(home_.path() / "keyring.out"));
  }
}

TestKeyring::~TestKeyring() = default;

}  // namespace talvex::test
