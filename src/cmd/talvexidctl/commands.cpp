#include "cmd/talvexidctl/commands.h"

#include <cstdio>
#include <ctime>
#include <sstream>

#include "cmd/talvexidctl/json_value.h"

namespace talvex::cmd::ctl {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The daemon refuses a new settings sync this soon after the last successful one.
constexpr int64_t kSyncGuardSeconds = 30;
// How long the last-sync time may lag behind the end of a run in the announcements.
constexpr auto kSyncTimeLag = 3s;

// A timeout of 0 waits without limit.
Clock::time_point Deadline(const Ctl& ctl) {
  if (ctl.options().timeout.count() == 0) return Clock::time_point::max();
  return Clock::now() + ctl.options().timeout;
}

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

Failure Usage(const std::string& message) {
  Failure f;
  f.exit = kUsage;
  f.message = message;
  return f;
}

Json UserJson(const dc::VariantMap& account) {
  auto it = account.find("UserInfo");
  if (it == account.end()) return nullptr;
  return ToJson(it->second);
}

std::string UserLine(const Json& user) {
  if (!user.is_object()) return "";
  std::ostringstream out;
  out << user.value("Username", "");
  if (!user.value("Nickname", "").empty()) out << " (" << user.value("Nickname", "") << ")";
  if (user.contains("UserID")) out << ", uid " << user["UserID"].dump();
  if (!user.value("Region", "").empty()) out << ", region " << user.value("Region", "");
  return out.str();
}

struct SyncState {
  int32_t code = 0;
  std::string message;
};

std::optional<SyncState> ReadState(const dc::Variant& v) {
  auto t = v.Unbox().Get<std::tuple<int32_t, std::string>>();
  if (!t) return std::nullopt;
  return SyncState{std::get<0>(*t), std::get<1>(*t)};
}

std::string StateText(const SyncState& s) {
  if (s.code == 0) return "idle (nobody signed in)";
  if (s.code == 100 || s.code == 200) return s.message;
  Json j = Json::parse(s.message, nullptr, false);
  if (j.is_object()) {
    std::string text = "failed (code " + std::to_string(s.code) + ")";
    if (!j.value("module", "").empty()) text += " in " + j.value("module", "");
    if (!j.value("message", "").empty()) text += ": " + j.value("message", "");
    return text;
  }
  return "failed (code " + std::to_string(s.code) + "): " + s.message;
}

Json StateJson(const SyncState& s) {
  Json out = {{"code", s.code}, {"message", s.message}};
  Json detail = Json::parse(s.message, nullptr, false);
  if (!detail.is_discarded() && detail.is_object()) out["error"] = detail;
  return out;
}

// The JSON text a Dump method answers, decoded.
Outcome<Json> DumpJson(Ctl& ctl, const Object& o) {
  auto r = ctl.Call(o, "SwitcherDump");
  if (!r) return tl::unexpected(r.error());
  auto text = r->empty() ? std::nullopt : dc::ReadString(r->at(0));
  if (!text) return Fail(kFailed, "SwitcherDump: unexpected reply");
  if (text->empty()) return Fail(kUnavailable, "SwitcherDump: the daemon has no switches yet");
  Json j = Json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(kFailed, "SwitcherDump: the daemon answered no JSON object");
  return j;
}

Outcome<bool> SwitchGet(Ctl& ctl, const Object& o, const std::string& name) {
  auto r = ctl.Call(o, "SwitcherGet", {dc::MakeString(name)});
  if (!r) return tl::unexpected(r.error());
  auto b = r->empty() ? std::nullopt : dc::ReadBool(r->at(0));
  if (!b) return Fail(kFailed, "SwitcherGet: unexpected reply");
  return *b;
}

Outcome<bool> SwitchSet(Ctl& ctl, const Object& o, const std::string& name, bool on) {
  auto r = ctl.Call(o, "SwitcherSet", {dc::MakeString(name), dc::MakeBool(on)});
  if (!r) return tl::unexpected(r.error());
  return SwitchGet(ctl, o, name);
}

// Waits for the account's IsLogin to become want; a cancelled sign-in ends the wait early.
Outcome<bool> WaitLogin(Ctl& ctl, bool want) {
  const auto deadline = Deadline(ctl);
  while (auto e = ctl.Next(deadline)) {
    if (e->IsProperty(kAccount, "IsLogin")) {
      if (dc::ReadBool(e->changed.at("IsLogin").Unbox()) == want) return true;
    }
    const bool cancelled =
        (e->IsSignal(kCloud, "LoginStatus") && !e->values.empty() && dc::ReadInt32(e->values[0]) == 2) ||
        e->IsSignal(kSync, "LoginCancel");
    if (want && cancelled) return Fail(kFailed, "login: the sign-in was cancelled");
  }
  // The change may have been announced before the watch began: ask once more.
  auto now = ctl.Property(kAccount, "IsLogin");
  return now && dc::ReadBool(*now) == want;
}

}  // namespace

Outcome<Result> Status(Ctl& ctl, const Args&) {
  auto account = ctl.Properties(kAccount);
  if (!account) return tl::unexpected(account.error());
  Result out;
  const bool signed_in = MapBool(*account, "IsLogin").value_or(false);
  const bool unlocked = MapBool(*account, "DeviceUnlocked").value_or(false);
  Json user = signed_in ? UserJson(*account) : Json(nullptr);
  out.json["signed_in"] = signed_in;
  out.json["user"] = user;
  out.json["developer_mode"] = unlocked;
  out.json["hardware_id"] = MapString(*account, "HardwareID").value_or("");
  std::ostringstream text;
  text << "Signed in:      " << (signed_in ? "yes, " + UserLine(user) : "no") << "\n";

  auto sync = ctl.Properties(kSync);
  if (sync) {
    auto state = sync->count("State") ? ReadState(sync->at("State")) : std::nullopt;
    int64_t last = sync->count("LastSyncTime") ? dc::ReadInt64(sync->at("LastSyncTime").Unbox()).value_or(0) : 0;
    out.json["sync"] = {{"state", state ? StateJson(*state) : Json(nullptr)}, {"last_sync_time", last}};
    text << "Sync state:     " << (state ? StateText(*state) : "unknown") << "\n";
    text << "Last sync:      " << LocalTime(last) << "\n";
  } else if (sync.error().exit == kUnavailable) {
    out.json["sync"] = nullptr;
    text << "Sync state:     not available (" << sync.error().message << ")\n";
  } else {
    return tl::unexpected(sync.error());
  }
  text << "Developer mode: " << (unlocked ? "on" : "off") << "\n";
  text << "Hardware ID:    " << out.json["hardware_id"].get<std::string>() << "\n";
  out.text = text.str();
  return out;
}

Outcome<Result> Login(Ctl& ctl, const Args&) {
  auto account = ctl.Properties(kAccount);
  if (!account) return tl::unexpected(account.error());
  Result out;
  if (MapBool(*account, "IsLogin").value_or(false)) {
    Json user = UserJson(*account);
    out.json = {{"signed_in", true}, {"changed", false}, {"user", user}};
    out.text = "Already signed in as " + UserLine(user) + "\n";
    return out;
  }
  if (auto w = ctl.Watch(); !w) return tl::unexpected(w.error());
  // The daemon hands the sign-in to the desktop's sign-in client, which may wait on the user.
  auto r = ctl.Call(kAccount, "Login", {},
                    ctl.options().timeout.count() == 0 ? dc::kNoReplyLimit
                                                       : std::chrono::milliseconds(ctl.options().timeout));
  if (!r) return tl::unexpected(r.error());
  if (!ctl.options().wait) {
    out.json = {{"signed_in", false}, {"requested", true}};
    out.text = "Sign-in requested; finish it in the sign-in window.\n";
    return out;
  }
  ctl.Progress("Waiting for the sign-in to complete...");
  auto done = WaitLogin(ctl, true);
  if (!done) return tl::unexpected(done.error());
  if (!*done) {
    return Fail(kTimeout, "login: the sign-in did not complete within " +
                              std::to_string(ctl.options().timeout.count()) + " seconds");
  }
  auto now = ctl.Properties(kAccount);
  Json user = now ? UserJson(*now) : Json(nullptr);
  out.json = {{"signed_in", true}, {"changed", true}, {"user", user}};
  out.text = "Signed in as " + UserLine(user) + "\n";
  return out;
}

Outcome<Result> Logout(Ctl& ctl, const Args&) {
  auto is_login = ctl.Property(kAccount, "IsLogin");
  if (!is_login) return tl::unexpected(is_login.error());
  Result out;
  if (!dc::ReadBool(*is_login).value_or(false)) {
    out.json = {{"signed_in", false}, {"changed", false}};
    out.text = "Not signed in.\n";
    return out;
  }
  if (auto w = ctl.Watch(); !w) return tl::unexpected(w.error());
  auto r = ctl.Call(kAccount, "Logout");
  if (!r) return tl::unexpected(r.error());
  if (ctl.options().wait) {
    auto done = WaitLogin(ctl, false);
    if (!done) return tl::unexpected(done.error());
    if (!*done) {
      return Fail(kTimeout, "logout: the daemon did not sign out within " +
                                std::to_string(ctl.options().timeout.count()) + " seconds");
    }
  }
  out.json = {{"signed_in", false}, {"changed", true}};
  out.text = ctl.options().wait ? "Signed out.\n" : "Sign-out requested.\n";
  return out;
}

// The sync object has no method that only queues a run. What queues one is a change of its main
// switch: switching it off and on again queues runs, of which the one that finds the switch on
// synchronises. A run counts as ours when it ends after the request; a run that ends without a
// new last-sync time ran while the switch was still off, and the wait goes on.
Outcome<Result> Sync(Ctl& ctl, const Args&) {
  auto account = ctl.Properties(kAccount);
  if (!account) return tl::unexpected(account.error());
  if (!MapBool(*account, "IsLogin").value_or(false)) return Fail(kNotSignedIn, "sync: not signed in");
  Json user = UserJson(*account);
  if (!user.is_object() || user.value("Region", "") != "CN") {
    return Fail(kRefused, "sync: settings are synchronised only for accounts in region CN");
  }
  auto props = ctl.Properties(kSync);
  if (!props) return tl::unexpected(props.error());
  auto switches = DumpJson(ctl, kSync);
  if (!switches) return tl::unexpected(switches.error());
  if (!switches->value("enabled", false)) {
    return Fail(kRefused, "sync: settings sync is switched off (talvexidctl switches set enabled on)");
  }
  const int64_t before = props->count("LastSyncTime")
                             ? dc::ReadInt64(props->at("LastSyncTime").Unbox()).value_or(0)
                             : 0;
  auto state = props->count("State") ? ReadState(props->at("State")) : std::nullopt;
  const bool running = state && state->code == 100;
  if (auto w = ctl.Watch(); !w) return tl::unexpected(w.error());
  if (!running) {
    if (before > 0 && Now() - before < kSyncGuardSeconds) {
      return Fail(kRefused, "sync: the last sync ended less than " + std::to_string(kSyncGuardSeconds) +
                                " seconds ago; try again after " + LocalTime(before + kSyncGuardSeconds));
    }
    if (auto off = ctl.Call(kSync, "SwitcherSet", {dc::MakeString("enabled"), dc::MakeBool(false)}); !off) {
      return tl::unexpected(off.error());
    }
    auto on = ctl.Call(kSync, "SwitcherSet", {dc::MakeString("enabled"), dc::MakeBool(true)});
    if (!on) on = ctl.Call(kSync, "SwitcherSet", {dc::MakeString("enabled"), dc::MakeBool(true)});
    if (!on) {
      Failure f = on.error();
      f.message += " (settings sync was left switched off: talvexidctl switches set enabled on)";
      return tl::unexpected(f);
    }
  }
  Result out;
  out.json["queued"] = !running;
  if (!ctl.options().wait) {
    out.text = running ? "A sync is already running.\n" : "Sync queued.\n";
    return out;
  }
  ctl.Progress(running ? "A sync is running; waiting for its end..." : "Sync queued; waiting for it to run...");

  const auto deadline = Deadline(ctl);
  bool in_run = running;
  std::optional<SyncState> ended;
  int64_t last = before;
  // A run that ended well is ours once its new last-sync time is announced (right after the
  // state); without one by then it ran with the switch still off, and the next run is awaited.
  std::optional<SyncState> settling;
  std::optional<Clock::time_point> settle_until;
  while (!ended) {
    auto e = ctl.Next(settle_until ? std::min(*settle_until, deadline) : deadline);
    if (!e) {
      if (settle_until && Clock::now() < deadline) {
        settling.reset();
        settle_until.reset();
        continue;
      }
      break;
    }
    if (e->IsProperty(kSync, "LastSyncTime")) {
      last = dc::ReadInt64(e->changed.at("LastSyncTime").Unbox()).value_or(last);
      if (settling && last != before) ended = settling;
    }
    if (ended || !e->IsProperty(kSync, "State")) continue;
    auto s = ReadState(e->changed.at("State"));
    if (!s) continue;
    if (s->code == 100) {
      settling.reset();
      settle_until.reset();
      if (!in_run) ctl.Progress("Synchronizing...");
      in_run = true;
      continue;
    }
    if (!in_run) continue;
    in_run = false;
    if (s->code != 200 || last != before) {
      ended = s;
    } else {
      settling = s;
      settle_until = std::min(deadline, Clock::now() + kSyncTimeLag);
    }
  }
  if (!ended) {
    return Fail(kTimeout, "sync: no sync run ended within " + std::to_string(ctl.options().timeout.count()) +
                              " seconds");
  }

  // The result per module: the daemon names the module of a failure; every other module is done
  // when the run succeeded and not known when it failed.
  Json error = nullptr;
  if (ended->code != 200) {
    error = Json::parse(ended->message, nullptr, false);
    if (error.is_discarded() || !error.is_object()) error = Json{{"code", ended->code}, {"message", ended->message}};
  }
  const std::string failed_module = error.is_object() ? error.value("module", "") : "";
  Json modules = Json::array();
  std::ostringstream text;
  for (const auto& [name, value] : switches->items()) {
    if (name == "enabled") continue;
    std::string result;
    if (!value.is_boolean() || !value.get<bool>()) {
      result = "off";
    } else if (ended->code == 200) {
      result = "synchronized";
    } else {
      result = name == failed_module ? "failed" : "unknown";
    }
    modules.push_back({{"module", name}, {"result", result}});
    text << "  " << name << std::string(name.size() < 14 ? 14 - name.size() : 1, ' ') << result << "\n";
  }
  out.json["result"] = ended->code == 200 ? "synchronized" : "failed";
  out.json["state"] = StateJson(*ended);
  out.json["last_sync_time"] = last;
  out.json["modules"] = modules;
  if (ended->code == 200) {
    out.text = "Synchronized at " + LocalTime(last) + "\n" + text.str();
  } else {
    out.text = "Sync " + StateText(*ended) + "\n" + text.str();
    out.exit = kSyncFailed;
  }
  return out;
}

Outcome<Result> Switches(Ctl& ctl, const Args& args) {
  const auto& w = args.words;
  const std::string verb = w.empty() ? "list" : w[0];
  Result out;
  if (verb == "list" && w.size() <= 1) {
    auto dump = DumpJson(ctl, kSync);
    if (!dump) return tl::unexpected(dump.error());
    out.json["switches"] = *dump;
    std::ostringstream text;
    for (const auto& [name, value] : dump->items()) {
      text << name << std::string(name.size() < 14 ? 14 - name.size() : 1, ' ')
           << (value.is_boolean() && value.get<bool>() ? "on" : "off") << "\n";
    }
    out.text = text.str();
    return out;
  }
  if (verb == "get" && w.size() == 2) {
    auto on = SwitchGet(ctl, kSync, w[1]);
    if (!on) return tl::unexpected(on.error());
    out.json = {{"name", w[1]}, {"enabled", *on}};
    out.text = w[1] + ": " + (*on ? "on" : "off") + "\n";
    return out;
  }
  if (verb == "set" && w.size() == 3) {
    auto want = ParseOnOff(w[2]);
    if (!want) return tl::unexpected(Usage("switches set: expected on or off, got \"" + w[2] + "\""));
    auto on = SwitchSet(ctl, kSync, w[1], *want);
    if (!on) return tl::unexpected(on.error());
    out.json = {{"name", w[1]}, {"enabled", *on}};
    out.text = w[1] + ": " + (*on ? "on" : "off") + "\n";
    return out;
  }
  return tl::unexpected(Usage("usage: talvexidctl switches [list | get NAME | set NAME on|off]"));
}

Outcome<Result> Apps(Ctl& ctl, const Args& args) {
  const auto& w = args.words;
  const std::string verb = w.empty() ? "list" : w[0];
  Result out;
  if (verb == "list" && w.size() <= 1) {
    auto dump = DumpJson(ctl, kCloud);
    if (!dump) return tl::unexpected(dump.error());
    const bool main_on = dump->value("enabled", false);
    Json apps = Json::array();
    std::ostringstream text;
    text << "Cloud service for applications: " << (main_on ? "on" : "off") << "\n";
    if (dump->contains("apps") && (*dump)["apps"].is_object()) {
      for (const auto& [path, app] : (*dump)["apps"].items()) {
        Json entry = {{"path", path},
                      {"name", app.value("name", "")},
                      {"display_name", app.value("display_name", "")},
                      {"enabled", app.value("enable", false)},
                      {"icon", app.value("icon", "")}};
        text << "  " << (entry["enabled"].get<bool>() ? "on " : "off") << "  " << entry["name"].get<std::string>()
             << " (" << entry["display_name"].get<std::string>() << ")  " << path << "\n";
        apps.push_back(std::move(entry));
      }
    }
    if (apps.empty()) text << "  no applications\n";
    out.json = {{"enabled", main_on}, {"apps", apps}};
    out.text = text.str();
    return out;
  }
  if (verb == "set" && w.size() == 3) {
    auto want = ParseOnOff(w[2]);
    if (!want) return tl::unexpected(Usage("apps set: expected on or off, got \"" + w[2] + "\""));
    // An application is named by its executable path, or by its name on the list.
    std::string key = w[1];
    if (key != "enabled" && key.find('/') == std::string::npos) {
      auto dump = DumpJson(ctl, kCloud);
      if (!dump) return tl::unexpected(dump.error());
      std::string found;
      if (dump->contains("apps") && (*dump)["apps"].is_object()) {
        for (const auto& [path, app] : (*dump)["apps"].items()) {
          if (app.value("name", "") == key) found = path;
        }
      }
      if (found.empty()) return Fail(kFailed, "apps set: no application named \"" + key + "\" on the list");
      key = found;
    }
    auto on = SwitchSet(ctl, kCloud, key, *want);
    if (!on) return tl::unexpected(on.error());
    out.json = {{"path", key}, {"enabled", *on}};
    out.text = key + ": " + (*on ? "on" : "off") + "\n";
    if (*on != *want) {
      out.exit = kRefused;
      out.text += "The switch did not change (is the application on the list and the main switch on?)\n";
    }
    return out;
  }
  return tl::unexpected(Usage("usage: talvexidctl apps [list | set PATH|NAME|enabled on|off]"));
}

Outcome<Result> Devices(Ctl& ctl, const Args& args) {
  if (!args.words.empty()) return tl::unexpected(Usage("usage: talvexidctl devices [--page N] [--page-size N]"));
  auto r = ctl.Call(kAccount, "DeviceList", {dc::MakeInt32(args.page), dc::MakeInt32(args.page_size)});
  if (!r) return tl::unexpected(r.error());
  auto text = r->empty() ? std::nullopt : dc::ReadString(r->at(0));
  Json list = text ? Json::parse(*text, nullptr, false) : Json(nullptr);
  if (list.is_discarded() || !list.is_object()) return Fail(kFailed, "DeviceList: the daemon answered no JSON object");
  Result out;
  out.json = list;
  std::ostringstream lines;
  const Json page = list.value("Page", Json::object());
  lines << "Devices (page " << page.value("page_index", args.page) << ", " << page.value("total", 0) << " in all):\n";
  const Json devices = list.value("list", Json::array());
  for (const auto& device : devices) {
    lines << " -";
    if (device.is_object()) {
      for (const auto& [k, v] : device.items()) lines << " " << k << "=" << (v.is_string() ? v.get<std::string>() : v.dump());
    } else {
      lines << " " << device.dump();
    }
    lines << "\n";
  }
  if (devices.empty()) lines << "  none\n";
  out.text = lines.str();
  return out;
}

Outcome<Result> Unlock(Ctl& ctl, const Args&) {
  auto account = ctl.Properties(kAccount);
  if (!account) return tl::unexpected(account.error());
  Result out;
  if (MapBool(*account, "DeviceUnlocked").value_or(false)) {
    out.json = {{"developer_mode", true}, {"changed", false}};
    out.text = "Developer mode is already on.\n";
    return out;
  }
  if (auto w = ctl.Watch(); !w) return tl::unexpected(w.error());
  auto r = ctl.Call(kAccount, "UnlockDevice");
  if (!r) return tl::unexpected(r.error());
  if (!ctl.options().wait) {
    out.json = {{"developer_mode", false}, {"requested", true}};
    out.text = "Unlock requested.\n";
    return out;
  }
  ctl.Progress("Waiting for the unlock...");
  const auto deadline = Deadline(ctl);
  while (auto e = ctl.Next(deadline)) {
    if (e->IsProperty(kAccount, "DeviceUnlocked") && dc::ReadBool(e->changed.at("DeviceUnlocked").Unbox()) == true) {
      out.json = {{"developer_mode", true}, {"changed", true}};
      out.text = "Developer mode is on.\n";
      return out;
    }
    if (e->IsSignal(kAccount, "Error") && e->values.size() >= 2) {
      return Fail(kFailed, "unlock: " + dc::ReadString(e->values[1]).value_or("failed"));
    }
  }
  auto now = ctl.Property(kAccount, "DeviceUnlocked");
  if (now && dc::ReadBool(*now) == true) {
    out.json = {{"developer_mode", true}, {"changed", true}};
    out.text = "Developer mode is on.\n";
    return out;
  }
  return Fail(kTimeout, "unlock: developer mode did not come on within " +
                            std::to_string(ctl.options().timeout.count()) + " seconds");
}

Outcome<Result> Monitor(Ctl& ctl, const Args& args) {
  if (!args.words.empty()) return tl::unexpected(Usage("usage: talvexidctl monitor [--count N] [--timeout S]"));
  if (auto w = ctl.Watch(); !w) return tl::unexpected(w.error());
  // Without a limit the monitor runs until it is stopped; --timeout given explicitly bounds it.
  const auto deadline = Deadline(ctl);
  if (ctl.Terminal()) ctl.Progress("Watching the daemon's signals and properties (Ctrl-C stops)...");
  long seen = 0;
  while (args.count == 0 || seen < args.count) {
    auto e = ctl.Next(deadline);
    if (!e) break;
    const auto& m = e->message;
    std::vector<Json> lines;
    std::vector<std::string> texts;
    const std::string stamp = LocalTime(Now());
    if (m.member == "NameOwnerChanged") {
      const std::string name = dc::ReadString(m.args[0]).value_or("");
      const bool running = !dc::ReadString(m.args[2]).value_or("").empty();
      lines.push_back({{"time", Now()}, {"event", "owner"}, {"name", name}, {"running", running}});
      texts.push_back(stamp + "  " + name + (running ? " started" : " stopped"));
    } else if (!e->changed_interface.empty()) {
      for (const auto& [name, value] : e->changed) {
        Json v = ToJson(value);
        lines.push_back({{"time", Now()},
                         {"event", "property"},
                         {"path", m.path},
                         {"interface", e->changed_interface},
                         {"property", name},
                         {"value", v}});
        texts.push_back(stamp + "  " + e->changed_interface + "." + name + " = " + v.dump());
      }
    } else {
      Json values = Json::array();
      for (const auto& v : e->values) values.push_back(ToJson(v));
      lines.push_back({{"time", Now()},
                       {"event", "signal"},
                       {"path", m.path},
                       {"interface", m.interface},
                       {"signal", m.member},
                       {"args", values}});
      texts.push_back(stamp + "  " + m.interface + "." + m.member + " " + values.dump());
    }
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string line = ctl.options().json ? lines[i].dump() : texts[i];
      std::fprintf(stdout, "%s\n", line.c_str());
    }
    std::fflush(stdout);
    ++seen;
  }
  Result out;
  out.json = nullptr;  // everything was printed on the way
  return out;
}

}  // namespace talvex::cmd::ctl
