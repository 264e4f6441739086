#pragma once
// The client's plumbing: the objects it talks to, its exit codes, the error a command ends with,
// bus calls that turn the daemon's error replies into readable messages, and a watch on the
// daemon's signals.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "infrastructure/dbus_conn/connection.h"

namespace talvex::cmd::ctl {

namespace dc = infrastructure::dbus_conn;
using Json = nlohmann::ordered_json;

// Exit codes scripts can rely on (also in --help and the manual page).
enum Exit : int {
  kOk = 0,
  kFailed = 1,        // the daemon answered with an error, or the operation failed
  kUsage = 2,         // bad command line
  kUnavailable = 3,   // no bus, daemon not running, or the running daemon lacks the method
  kNotSignedIn = 4,   // the command needs a signed-in account
  kTimeout = 5,       // a wait (sign-in, sync, unlock, call) ran out of time
  kSyncFailed = 6,    // the sync ran and failed
  kRefused = 7,       // the daemon would not do it now (switched off, region, too soon)
};

// How a command ends when it fails.
struct Failure {
  int exit = kFailed;
  std::string message;             // readable, one line
  std::optional<int64_t> code;     // the daemon's error code, when it gave one
  std::string dbus_error;          // the D-Bus error name, when the bus gave one
  Json data = nullptr;             // data the daemon attached to a coded error
};
template <class T>
using Outcome = tl::expected<T, Failure>;
inline tl::unexpected<Failure> Fail(int exit, std::string message) {
  Failure f;
  f.exit = exit;
  f.message = std::move(message);
  return tl::unexpected<Failure>(std::move(f));
}

// A bus object of the daemon.
struct Object {
  const char* name;
  const char* path;
  const char* interface;
};
inline constexpr Object kAccount{"com.talvex.talvexid", "/com/talvex/talvexid", "com.talvex.talvexid"};
inline constexpr Object kCloud{"com.talvex.kvcloud.Daemon", "/com/talvex/kvcloud/Daemon", "com.talvex.kvcloud.Daemon"};
inline constexpr Object kSync{"com.talvex.sync.Daemon", "/com/talvex/sync/Daemon", "com.talvex.sync.Daemon"};
inline constexpr Object kObjects[] = {kAccount, kCloud, kSync};

// Turns an error of a bus call into the failure the client reports; what names the operation.
Failure FromBusError(const infrastructure::base::Error& error, std::string_view what);

// One signal, or one property change, of the daemon.
struct Event {
  dc::Message message;
  // For a properties-changed signal: the interface and the changed values.
  std::string changed_interface;
  dc::VariantMap changed;
  // For the daemon's own signals: the values, with the single-"av" form unwrapped.
  std::vector<dc::Variant> values;
  bool IsProperty(const Object& o, std::string_view property) const;
  bool IsSignal(const Object& o, std::string_view member, std::string_view on_path = {}) const;
};

struct Options {
  bool json = false;
  std::chrono::seconds timeout{120};
  bool wait = true;
};

// What the commands share: the connection and the options.
class Ctl {
 public:
  static Outcome<std::unique_ptr<Ctl>> Open(Options options);

  const Options& options() const { return options_; }
  bool Terminal() const { return terminal_; }

  Outcome<std::vector<dc::Variant>> Call(const Object& o, std::string_view method, std::vector<dc::Variant> args = {},
                                         std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;
  Outcome<dc::VariantMap> Properties(const Object& o) const;
  Outcome<dc::Variant> Property(const Object& o, std::string_view name) const;

  // Starts receiving the signals of the daemon's names (and owner changes of those names); call
  // before the request whose answer comes as a signal.
  Outcome<void> Watch();
  // The next event until the deadline; nullopt when the time is up.
  std::optional<Event> Next(std::chrono::steady_clock::time_point deadline);

  // A line of progress on a terminal (never with --json, never into a pipe).
  void Progress(const std::string& line) const;

 private:
  Ctl(dc::Conn conn, Options options);
  bool FromDaemon(const dc::Message& m);
  dc::Conn conn_;
  Options options_;
  bool terminal_ = false;
  std::shared_ptr<dc::SignalQueue> queue_;
  std::map<std::string, std::string> owners_;  // well-known name -> unique name
};

// Reading values of property maps and replies.
std::optional<bool> MapBool(const dc::VariantMap& m, const std::string& key);
std::optional<std::string> MapString(const dc::VariantMap& m, const std::string& key);
std::string LocalTime(int64_t unix_seconds);
std::optional<bool> ParseOnOff(std::string_view text);

}  // namespace talvex::cmd::ctl
