/*
 * Holds one account's main switch, application switches and last sync time in memory and mirrors
 * them to a JSON file whose path the caller passes in. Load resets the memory and reads the file;
 * Rebuild then replaces the application map from the allow-list, carrying over the on/off values
 * already in memory, so Load has to come first. Later changes go through Enable and
 * SetLastSyncTime, which write the file under the same exclusive lock. Readers take the lock
 * shared, and an application counts as enabled only while the main switch is on too.
 */
#include "service/kvcloud/switcher.h"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "infrastructure/base/command.h"
#include "infrastructure/base/file.h"
#include "infrastructure/base/json_wire.h"
#include "infrastructure/log/log.h"

namespace talvex::service::kvcloud {
namespace {

namespace json = infrastructure::base::json;
namespace fs = std::filesystem;

// A presence check that takes longer is ended and counts as "not present".
constexpr std::chrono::seconds kCheckLimit{10};

// The parameter is unsigned char because tolower is undefined for negative values, which plain
// char can give for non-ASCII bytes.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Shared by the file and by Bytes, so both show the same fields. The ordered type keeps them in
// the order assigned here instead of sorting them.
nlohmann::ordered_json StateJSON(const AppState& s) {
  nlohmann::ordered_json j;
  j["display_name"] = s.DisplayName;
  j["name"] = s.Name;
  j["enable"] = s.Enable;
  j["show"] = s.Show;
  j["icon"] = s.Icon;
  return j;
}

}  // namespace

fs::path SwitcherPath(const std::string& meridid) {
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "") / ".config" / "talvex" / "talvex-sync-daemon" /
         ("kvcloud-switcher-" + meridid + ".json");
}

// The application name is compared without regard to case, but the language must match exactly:
// "en_US" gives "Calendar", while "en_US.UTF-8" falls through to the Chinese default. A name not
// handled here gives "", and Rebuild then uses Capitalised.
std::string LangLocal(const std::string& name, const std::string& language) {
  const std::string n = Lower(name);
  auto in = [&](std::initializer_list<const char*> langs) {
    return std::any_of(langs.begin(), langs.end(), [&](const char* l) { return language == l; });
  };
  if (n == "browser") {
    if (in({"zh_HK", "zh_TW"})) return "瀏覽器";
    if (in({"en_GB", "en_US"})) return "Web Browser";
    return "浏览器";
  }
  if (n == "calendar") {
    if (in({"bo", "bo_CN"})) return "ལ་ཐ།";
    if (in({"ug", "ug_CN"})) return "كالېندار";
    if (in({"en_GB", "en_US"})) return "Calendar";
    if (in({"zh_HK", "zh_TW"})) return "日曆";
    return "日历";
  }
  return "";
}

std::string Capitalised(const std::string& name) {
  if (name.empty()) return name;
  // The first character (UTF-8) in its upper-case form; one without such a form, or bytes that are
  // no valid character, stay as they are.
  const gunichar first = g_utf8_get_char_validated(name.data(), static_cast<gssize>(name.size()));
  // GLib returns -1 for an invalid sequence and -2 for one that is cut short.
  if (first == static_cast<gunichar>(-1) || first == static_cast<gunichar>(-2)) return name;
  const gunichar upper = g_unichar_toupper(first);
  if (upper == first) return name;
  // g_unichar_to_utf8 may write up to six bytes and adds no terminator, hence the explicit length
  // below.
  char buf[6];
  const int len = g_unichar_to_utf8(upper, buf);
  // The rest is located from the original character, since the upper-case form can have another
  // length: "ı" takes two bytes, its upper case "I" one.
  const char* rest = g_utf8_next_char(name.data());
  return std::string(buf, static_cast<size_t>(len)) + std::string(rest, name.data() + name.size());
}

bool DoCheck(const std::string& command) {
  // An allow-list entry without a check command counts as present.
  if (command.empty()) return true;
  infrastructure::base::CommandLimits limits;
  limits.timeout = kCheckLimit;
  limits.max_output = 64 * 1024;
  // Only standard output is judged: the command's standard error is discarded.
  auto r = infrastructure::base::RunProgram({"/bin/bash", "-c", "exec 2>/dev/null\n" + command}, limits);
  if (!r.status) {
    TLOG_DEBUG("presence check failed: {}", r.status.error().Text());
    return false;
  }
  std::string out = r.output;
  // "true\n" passes, but "true\n\n" keeps one newline and fails, as does "True".
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out == "true";
}

void Switcher::Load(const fs::path& path) {
  // Everything is reset before the file is read, so a missing or corrupt file cannot leave the
  // former account's switches in place.
  std::unique_lock lock(mu_);
  changed_ = false;
  last_sync_ = 0;
  enabled_ = false;
  apps_.clear();
  auto text = infrastructure::base::ReadFile(path);
  if (!text) {
    TLOG_DEBUG("Failed to open {}: {}", path.string(), text.error().Text());
    return;
  }
  auto parsed = json::Parse(*text);
  auto corrupt = [&](const std::string& why) {
    TLOG_ERROR("[Modules] Failed to load kvcloud switcher err:{},IsNotExist=false", why);
  };
  if (!parsed) return corrupt(parsed.error().Text());
  if (!parsed->is_object()) return corrupt("not a JSON object");
  json::ObjectReader r(*parsed);
  // A read error is held in the reader and reported only at the end, so a bad lastSyncTime does
  // not keep the applications from being loaded.
  r.Read("lastSyncTime", last_sync_).Read("enabled", enabled_);
  if (const auto* apps = json::FindKey(*parsed, "appEnabled"); apps != nullptr && apps->is_object()) {
    for (const auto& [k, v] : apps->items()) {
      AppState s;
      json::ObjectReader a(v);
      a.Read("display_name", s.DisplayName).Read("name", s.Name).Read("enable", s.Enable).Read("show", s.Show).Read(
          "icon", s.Icon);
      if (!a.Status()) {
        corrupt(a.Status().error().Text());
        // Only the broken entry is left out; the others are still loaded.
        continue;
      }
      apps_[k] = s;
    }
  }
  if (!r.Status()) corrupt(r.Status().error().Text());
}

base::Status Switcher::Rebuild(const std::vector<WhiteItem>& items, const std::string& language,
                               const fs::path& path) {
  // The lock is held through all the presence checks, so other callers, readers included, wait
  // until they finish. Each check may use its full limit: three that hang take about 30 seconds.
  std::unique_lock lock(mu_);
  // Built apart from apps_, because the old map is still needed for the switch values.
  // Applications no longer in the list are dropped with the swap.
  std::map<std::string, AppState> apps;
  for (const auto& item : items) {
    const bool present = DoCheck(item.CheckShell);
    std::string display;
    if (!language.empty()) {
      display = LangLocal(item.Name, language);
    } else {
      TLOG_ERROR("无法翻译 v.LangPath={},lang={}", item.LangPath, language);
    }
    if (display.empty()) display = Capitalised(item.Name);
    TLOG_DEBUG("BinPath:[{}], CheckShell:[{}], result:[{}], IconPath:[{}],displayName:[{}],lang:[{}]", item.Path,
               item.CheckShell, present, item.IconPath, display, language);
    AppState s;
    s.DisplayName = display;
    s.Name = item.Name;
    auto old = apps_.find(item.Path);
    // An application seen for the first time starts switched off.
    s.Enable = old != apps_.end() && old->second.Enable;
    // The list must ask for the switch and the check must pass. A hidden application stays in the
    // map, so its on/off value is kept until it shows again.
    s.Show = item.ShowSwitcher && present;
    s.Icon = item.IconPath;
    apps[item.Path] = s;
  }
  apps_ = std::move(apps);
  // Forces the write even when the new map equals the old one.
  changed_ = true;
  return StoreLocked(path);
}

void Switcher::ClearApps() {
  std::unique_lock lock(mu_);
  apps_.clear();
}

// The main switch can be set at any time, while an application's is refused as long as the main
// one is off. A name not in the map sets nothing and is not an error by itself.
base::Result<bool> Switcher::Enable(const std::string& name, bool enabled, const fs::path& path) {
  std::unique_lock lock(mu_);
  bool* target = nullptr;
  if (name == kMainSwitch) {
    changed_ = enabled != enabled_;
    target = &enabled_;
  } else {
    if (!enabled_) return base::Fail("the main switcher is off");
    auto it = apps_.find(name);
    if (it != apps_.end()) {
      if (it->second.Enable != enabled) changed_ = true;
      target = &it->second.Enable;
    }
  }
  // Remembered so that a failed write can be rolled back.
  const bool before = target != nullptr ? *target : false;
  if (target != nullptr) *target = enabled;
  if (changed_) {
    if (auto st = StoreLocked(path); !st) {
      TLOG_ERROR("d.StoreSwitcher fail err={}", st.error().Text());
      // The file still holds the old value: keep memory the same, and report the failure.
      if (target != nullptr) *target = before;
      return base::Fail(st.error());
    }
  }
  const bool changed = changed_;
  changed_ = false;
  return changed;
}

bool Switcher::IsEnabled(const std::string& name) const {
  std::shared_lock lock(mu_);
  // Turning the main switch off leaves the applications' own values alone; they count again once
  // it is back on.
  if (!enabled_) return false;
  if (name == kMainSwitch) return true;
  auto it = apps_.find(name);
  return it != apps_.end() && it->second.Enable;
}

base::Result<std::string> Switcher::Bytes() const {
  std::shared_lock lock(mu_);
  // Starts as an explicit object so that "apps" is written as {} and not null when nothing is
  // shown.
  nlohmann::ordered_json apps = nlohmann::ordered_json::object();
  for (const auto& [k, v] : apps_) {
    if (!v.Show) continue;
    TLOG_DEBUG("switch diaplay_name={}", v.DisplayName);
    apps[k] = StateJSON(v);
  }
  nlohmann::ordered_json out;
  out["enabled"] = enabled_;
  out["apps"] = std::move(apps);
  return json::Write(out);
}

// Unlike Enable, this keeps the new time in memory when the write fails, and only returns the
// error.
base::Status Switcher::SetLastSyncTime(int64_t unix_seconds, const fs::path& path) {
  std::unique_lock lock(mu_);
  last_sync_ = unix_seconds;
  changed_ = true;
  return StoreLocked(path);
}

int64_t Switcher::LastSyncTime() const {
  std::shared_lock lock(mu_);
  return last_sync_;
}

std::map<std::string, AppState> Switcher::Apps() const {
  std::shared_lock lock(mu_);
  return apps_;
}

// Expects the caller to hold the lock. Hidden applications are written as well, unlike in Bytes,
// so that their switches survive a restart. An empty map leaves out "appEnabled", which Load
// accepts.
std::string Switcher::JSONLocked() const {
  nlohmann::ordered_json out;
  out["lastSyncTime"] = last_sync_;
  out["enabled"] = enabled_;
  if (!apps_.empty()) {
    nlohmann::ordered_json apps = nlohmann::ordered_json::object();
    for (const auto& [k, v] : apps_) apps[k] = StateJSON(v);
    out["appEnabled"] = std::move(apps);
  }
  return json::Write(out);
}

// Takes no lock itself: the callers hold mu_ exclusively, and locking it again on the same thread
// would be undefined.
base::Status Switcher::StoreLocked(const fs::path& path) {
  if (!changed_) return {};
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return base::Fail(base::Error::FromErrno("mkdir " + path.parent_path().string(), ec.value()));
  return infrastructure::base::WriteFileAtomic(path, JSONLocked(), 0644);
}

}  // namespace talvex::service::kvcloud
