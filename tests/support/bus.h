#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/user.h"

namespace talvex::test {

// A private dbus-daemon: a session bus or a stand-in system bus, with a permissive policy that
// lets every user connect and allows eavesdropping, and its own activation directory (ServiceDir)
// where tests put .service files. Export() sets DBUS_SESSION_BUS_ADDRESS or DBUS_SYSTEM_BUS_ADDRESS
// in this process.
class TestBus {
 public:
  enum class Kind { Session, System };
  explicit TestBus(Kind kind);
  ~TestBus();

  const std::string& address() const { return address_; }
  const std::filesystem::path& ServiceDir() const { return service_dir_; }
  pid_t pid() const { return daemon_->pid(); }
  void Export() const;

  // Writes an activation file for name that runs exec (a full command line), as user root on
  // the system bus. The bus rereads its service directory on every activation attempt.
  void AddService(std::string_view name, std::string_view exec) const;

  // True when the name has an owner on this bus.
  bool HasOwner(std::string_view name) const;

 private:
  Kind kind_;
  TempDir dir_;
  std::filesystem::path service_dir_;
  std::string address_;
  std::unique_ptr<ChildProcess> daemon_;
};

// A headless gnome-keyring (secrets component) on the given session bus, with an unlocked
// login collection in its own HOME. Started before anything could bus-activate the secret
// service; waits until org.freedesktop.secrets has an owner. With a user, it runs as that user
// (as on a desktop, the keyring belongs to the user of the session), its HOME given to the user.
class TestKeyring {
 public:
  explicit TestKeyring(const TestBus& session_bus, const std::optional<TestUser>& user = std::nullopt);
  ~TestKeyring();
  pid_t pid() const { return daemon_->pid(); }
  const std::filesystem::path& home() const { return home_.path(); }

 private:
  TempDir home_;
  std::unique_ptr<ChildProcess> daemon_;
};

}  // namespace talvex::test
