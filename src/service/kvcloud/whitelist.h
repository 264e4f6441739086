#pragma once
// The allow-list of applications that may use the cloud-service object's file methods and receive
// cloud messages: fetched per system edition from the cloud service, kept in the keyring, one
// process-wide record guarded by a reader-writer lock (readers see the old or the new list whole).
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "infrastructure/base/error.h"
#include "infrastructure/dbus_conn/connection.h"
#include "service/session/session.h"

namespace talvex::service::kvcloud {

namespace base = infrastructure::base;
struct OsInfo;

inline constexpr char kWhiteListService[] = "kvcloud_whitelist";
inline constexpr char kWhiteListUser[] = "talvexid-sync-daemon";

struct WhiteItem {
  std::string Name;          // "name"
  std::string AppID;         // "appid"
  std::string Path;          // "path": the executable, the entry's identity
  std::string LangPath;      // "lang_path"
  std::string MsgCallback;   // "msg_callback": JSON text {"dbus_name","dbus_path","dbus_method"}
  bool ShowSwitcher = false; // "show_switcher"
  std::string IconPath;      // "icon_path", left out when empty
  std::string CheckShell;    // "check_shell", left out when empty

  bool operator==(const WhiteItem&) const = default;
};

base::Status DecodeWhiteItem(const nlohmann::json& value, WhiteItem& out);
nlohmann::ordered_json EncodeWhiteItem(const WhiteItem& item);

struct CallbackInfo {
  std::string Name;
  std::string Path;
  std::string Method;
};

class WhiteList {
 public:
  // Replaces both maps from the entries in order (a later entry with the same path or appid wins).
  void Replace(const std::vector<WhiteItem>& items);
  // Adds the entries of a stored copy, replacing entries with the same keys.
  base::Status MergeJSON(std::string_view text);
  // {"list": {path: item}, "path": {appid: path}}.
  std::string ToJSON() const;

  std::optional<WhiteItem> FindPath(const std::string& path) const;
  std::vector<WhiteItem> Items() const;
  // The call-back of the application with this appid.
  base::Result<CallbackInfo> GetAppidCallBackInfo(const std::string& appid) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, WhiteItem> list_;    // path -> entry
  std::map<std::string, std::string> path_;  // appid -> path
};

// The process-wide allow-list.
WhiteList& ProcessWhiteList();

// Fetches the allow-list for the system edition, replaces the process-wide one and stores it in the
// keyring. A failed fetch keeps the current list.
base::Status RefreshWhiteList(session::SessionData* sess, const OsInfo* os);
// RefreshWhiteList, else the keyring copy merged into the current list.
base::Status Attach(session::SessionData* sess, const OsInfo* os);

// The allow-list entry of the calling process: its executable (the real /proc/PID/exe of the
// caller's connection) must equal an entry's "path" byte for byte. Errors: the session's token
// error; the look-up error; 7503 "access forbidden".
base::Result<WhiteItem> CheckDbusSender(const std::string& sender, const infrastructure::dbus_conn::Conn& conn,
                                        session::SessionData* sess);

}  // namespace talvex::service::kvcloud
