// The allow-list, the caller check and the per-application switches.
#include <unistd.h>

#include "apps_fixture.h"

namespace talvex::service::kvcloud {
namespace {

using nlohmann::json;

// The switcherOut JSON of SwitcherDump.
json Dump(AppsTest* t, const std::function<base::Result<std::vector<dc::Variant>>()>& call) {
  (void)t;
  // A failed call becomes a JSON null and malformed text a discarded value, because the parser
  // runs with exceptions off. Neither equals the object a test expects, so the mismatch shows in
  // the comparison.
  auto r = call();
  if (!r) return nullptr;
  return json::parse(dc::ReadString(r->at(0)).value_or("null"), nullptr, false);
}

// The test program itself is the caller, so its real path stays the same while the listed path
// varies. Acceptance and refusal both end in an error here; only the code in the body tells them
// apart.
TEST_F(AppsTest, TheCallerIsMatchedByItsExactExecutablePath) {
  const std::string exe = SelfExe();
  const auto link = dir_.path() / "link-to-test";
  // The link leads to the very file that is running, so a check that resolved links would accept
  // it.
  std::filesystem::create_symlink(exe, link);
  struct Case {
    std::string name;
    std::string listed;
    int want;  // 7516 = accepted (its switch is off), 7503 = refused
  };
  const Case cases[] = {
      {"exact path", exe, 7516},
      {"trailing slash", exe + "/", 7503},
      {"symbolic link to the same file", link.string(), 7503},
      {"prefix of the path", exe.substr(0, exe.size() - 1), 7503},
  };
  SetAllowList(json::array());
  StartDaemon();
  SignIn();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetAllowList(json::array({Entry(c.listed)}));
    daemon_->AllowListTask();
    cloud_.ClearRequests();
    auto r = Call("Metadata", {dc::MakeString("k")});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(CodedBody(r.error())["code"], c.want) << r.error().Text();
    // Even the accepted caller is stopped by its switch before the metadata request goes out.
    EXPECT_TRUE(cloud_.RequestsTo("/api/v0/app/meta").empty());
  }
  EXPECT_NE(Log().find("CheckSender path:[\"" + exe + "\"] is invalid."), std::string::npos);
}

TEST_F(AppsTest, TheAllowListIsFetchedForTheEditionAndKeptInTheKeyring) {
  apps_->SetAllowList("Professional", json::array({Entry("/usr/bin/a", "first", "id-1"), Entry("/usr/bin/b", "b", "id-2"),
                                                   Entry("/usr/bin/a", "second", "id-3")})
                                          .dump());
  apps_->SetAllowList("", json::array({Entry("/usr/bin/other")}).dump());
  StartDaemon();
  SignIn();
  auto req = cloud_.RequestsTo("/api/v0/access/list");
  ASSERT_FALSE(req.empty());
  EXPECT_EQ(req.back().Query("os_name"), "qvs");
  EXPECT_EQ(req.back().Query("os_edition"), "Professional");
  EXPECT_EQ(req.back().Query("os_version"), "6.1");
  // The later entry with the same path wins in both maps.
  auto item = ProcessWhiteList().FindPath("/usr/bin/a");
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->Name, "second");
  EXPECT_FALSE(ProcessWhiteList().FindPath("/usr/bin/other").has_value());
  auto cb = ProcessWhiteList().GetAppidCallBackInfo("id-3");
  ASSERT_TRUE(cb.has_value()) << cb.error().Text();
  EXPECT_EQ(cb->Method, "com.talvex.devapp.OnCloudMessage");
  // The stored copy keeps two maps: list goes from path to entry, path goes from application id to
  // path. Following id-3 through them gives /usr/bin/a and then the entry named second.
  auto stored = infrastructure::keyring::Get(kWhiteListService, kWhiteListUser);
  ASSERT_TRUE(stored.has_value());
  auto j = json::parse(*stored);
  EXPECT_EQ(j["list"]["/usr/bin/a"]["name"], "second");
  EXPECT_EQ(j["path"]["id-3"], "/usr/bin/a");

  // A failed fetch keeps the list.
  cloud_.InjectFault("GET", "/api/v0/access/list", tools::devcloud::Fault::Garbage());
  daemon_->AllowListTask();
  EXPECT_TRUE(ProcessWhiteList().FindPath("/usr/bin/b").has_value());
}

TEST_F(AppsTest, CallBackLookupNeedsAllThreeNames) {
  json incomplete = Entry("/usr/bin/c", "c", "id-c");
  // The callback is JSON text inside a string field, so the list itself decodes and the error
  // comes out only when the id is looked up. Here one of the three names, dbus_path, is empty.
  incomplete["msg_callback"] = R"({"dbus_name":"com.x","dbus_path":"","dbus_method":"com.x.M"})";
  json not_json = Entry("/usr/bin/d", "d", "id-d");
  not_json["msg_callback"] = "{";
  SetAllowList(json::array({incomplete, not_json}));
  StartDaemon();
  SignIn();
  auto missing = ProcessWhiteList().GetAppidCallBackInfo("id-none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "the appuuid not in the white list");
  auto empty = ProcessWhiteList().GetAppidCallBackInfo("id-c");
  ASSERT_FALSE(empty.has_value());
  EXPECT_NE(empty.error().Text().find("parse callback info:["), std::string::npos);
  EXPECT_FALSE(ProcessWhiteList().GetAppidCallBackInfo("id-d").has_value());
}

TEST_F(AppsTest, PresenceChecksJudgeOnlyTheStandardOutput) {
  struct Case {
    std::string check;
    bool shown;
  };
  // At most one line end is dropped before the output is compared with true: one newline after the
  // word passes, two leave one over and fail. Case and leading blanks count, and a non-zero exit
  // status hides the switch even when the output is right.
  const Case cases[] = {
      {"", true},
      {"printf 'true\\n'", true},
      {"printf true", true},
      {"echo noise >&2; echo true", true},
      {"printf 'true\\n\\n'", false},
      {"echo TRUE", false},
      {"echo ' true'", false},
      {"echo true; exit 3", false},
      {"read line; echo true", true},  // standard input is closed: read fails, the echo runs
  };
  json list = json::array();
  for (size_t i = 0; i < std::size(cases); ++i) {
    json e = Entry("/usr/bin/app" + std::to_string(i), "app" + std::to_string(i), "id" + std::to_string(i));
    if (!cases[i].check.empty()) e["check_shell"] = cases[i].check;
    list.push_back(e);
  }
  SetAllowList(list);
  StartDaemon();
  SignIn();
  auto apps = daemon_->switcher().Apps();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].check);
    // A hidden application is still in the map with Show off, so its presence is asserted apart
    // from the flag. This also keeps the operator below from adding a blank entry for a path that
    // is missing.
    ASSERT_EQ(apps.count("/usr/bin/app" + std::to_string(i)), 1u);
    EXPECT_EQ(apps["/usr/bin/app" + std::to_string(i)].Show, cases[i].shown);
  }
}

TEST(PresenceCheck, AHangingCheckEndsAndHidesTheSwitch) {
  const auto start = std::chrono::steady_clock::now();
  // If DoCheck waited for the sleep to end, it would read true after ten minutes. The result must
  // be false and come within 60 seconds, so the command has to be given up early.
  EXPECT_FALSE(DoCheck("sleep 600; echo true"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST(DisplayNames, BuiltInTranslationsAndCapitalisedNames) {
  struct Case {
    std::string name;
    std::string language;
    std::string want;
  };
  // The name is matched without regard to case. de_DE gets the Simplified Chinese word, not the
  // English one, while a name without translations, such as notes, gives an empty string.
  const Case cases[] = {
      {"Browser", "zh_CN", "浏览器"},     {"BROWSER", "zh_TW", "瀏覽器"},  {"browser", "en_GB", "Web Browser"},
      {"calendar", "bo_CN", "ལ་ཐ།"},       {"calendar", "ug", "كالېندار"},   {"Calendar", "zh_HK", "日曆"},
      {"calendar", "de_DE", "日历"},       {"calendar", "en_US", "Calendar"}, {"notes", "zh_CN", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LangLocal(c.name, c.language), c.want) << c.name << " " << c.language;
  EXPECT_EQ(Capitalised("notes"), "Notes");
  EXPECT_EQ(Capitalised(""), "");
  EXPECT_EQ(Capitalised("9lives"), "9lives");
  // The first character is two bytes in UTF-8, so the change of case has to work on characters,
  // not bytes. Text without case and bytes that are not valid UTF-8 come back unchanged.
  EXPECT_EQ(Capitalised("élan"), "Élan");
  EXPECT_EQ(Capitalised("日历"), "日历");
  EXPECT_EQ(Capitalised("\xff\xfe"), "\xff\xfe");
}

TEST_F(AppsTest, TheRebuildNamesEachApplicationInTheSessionsLanguage) {
  SetAllowList(json::array({Entry("/usr/bin/browser", "Browser", "b"), Entry("/usr/bin/notes", "notes", "n")}));
  StartDaemon();
  SignIn();
  for (const std::string lang : {"zh_CN", ""}) {
    SCOPED_TRACE(lang);
    setenv("LANGUAGE", lang.c_str(), 1);
    daemon_->AllowListTask();
    auto apps = daemon_->switcher().Apps();
    // With an empty language the entry's own name is shown, neither the English "Web Browser" nor
    // a Chinese word.
    EXPECT_EQ(apps["/usr/bin/browser"].DisplayName, lang.empty() ? "Browser" : "浏览器");
    EXPECT_EQ(apps["/usr/bin/notes"].DisplayName, "Notes");
  }
  EXPECT_NE(Log().find("无法翻译 v.LangPath=/usr/share/notes/lang,lang="), std::string::npos);
  unsetenv("LANGUAGE");
}

TEST_F(AppsTest, SwitcherSetReportsOnlyRealChanges) {
  SetAllowList(json::array({Entry("/usr/bin/notes")}));
  StartDaemon();
  SignIn();
  const std::string app = "/usr/bin/notes";
  auto set = [&](const std::string& name, bool on) {
    return Call("SwitcherSet", {dc::MakeString(name), dc::MakeBool(on)});
  };
  // The reply is read without a check, so this helper is only for calls that succeed. Asking for a
  // path that is not on the list is such a call too: it answers false.
  auto get = [&](const std::string& name) { return Call("SwitcherGet", {dc::MakeString(name)})->at(0).Get<bool>(); };
  EXPECT_EQ(get("enabled"), false);
  EXPECT_EQ(Dump(this, [&] { return Call("SwitcherDump"); }),
            json::parse(R"({"enabled":false,"apps":{"/usr/bin/notes":{"display_name":"Notes","name":"notes",
                "enable":false,"show":true,"icon":"/usr/share/icons/notes.svg"}}})"));

  // An application while the main switch is off: refused, nothing changes.
  auto off = set(app, true);
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(RemoteName(off.error()), "com.talvex.kvcloud.Daemon.SwitcherSet");
  EXPECT_EQ(off.error().Text(), "the main switcher is off");
  EXPECT_EQ(get(app), false);

  ASSERT_TRUE(set("enabled", true).has_value());  // a change (the sync object is absent: only logged)
  ASSERT_TRUE(set("enabled", true).has_value());  // no change
  // The first application Enable after a rebuild reports a change even for the same value.
  daemon_->AllowListTask();
  ASSERT_TRUE(set(app, false).has_value());
  ASSERT_TRUE(set(app, false).has_value());  // no change
  ASSERT_TRUE(set(app, true).has_value());   // a change
  ASSERT_TRUE(set("/usr/bin/unknown", true).has_value());  // not on the list: nothing
  EXPECT_EQ(get(app), true);
  EXPECT_EQ(get("/usr/bin/unknown"), false);

  SendMarker();
  // The marker is sent last. Once its LoginStatus(2) has come in, the earlier signals are taken to
  // have arrived, and seen() can be read as the full list.
  ASSERT_TRUE(signals_->Wait(LoginStatus(2)));
  std::vector<std::pair<std::string, bool>> changes;
  for (const auto& m : signals_->seen()) {
    if (!IsKVSignal(m, "SwitcherChange")) continue;
    auto v = AvValues(m);
    ASSERT_TRUE(v && v->size() == 2);
    changes.emplace_back(dc::ReadString((*v)[0]).value_or(""), dc::ReadBool((*v)[1]).value_or(false));
  }
  // Six calls succeeded above, but only three count: the first enabled=true, then false for the
  // application as the first value after the rebuild, then true. The repeated values and the
  // unknown path add nothing.
  EXPECT_EQ(changes, (std::vector<std::pair<std::string, bool>>{{"enabled", true}, {app, false}, {app, true}}));
  EXPECT_NE(Log().find("Failed call sync SwitcherSet error:"), std::string::npos);

  // What was set is in the account's file and comes back when it is loaded again.
  Switcher loaded;
  loaded.Load(SwitcherPath(Sess().MeridID));
  EXPECT_TRUE(loaded.IsEnabled("enabled"));
  EXPECT_TRUE(loaded.IsEnabled(app));
}

TEST_F(AppsTest, SwitcherDumpShowsTheMainSwitchWithoutApplications) {
  json hidden = Entry("/usr/bin/hidden");
  hidden["show_switcher"] = false;
  SetAllowList(json::array({hidden}));
  StartDaemon();
  SignIn();
  auto r = Call("SwitcherDump");
  ASSERT_TRUE(r.has_value());
  // The text is compared as it stands: with no application to list, apps must be an empty object,
  // not null.
  EXPECT_EQ(dc::ReadString(r->at(0)), R"({"enabled":false,"apps":{}})");
}

TEST_F(AppsTest, AFailedSwitchFileWriteIsReportedAndChangesNothing) {
  SetAllowList(json::array({Entry("/usr/bin/notes")}));
  StartDaemon();
  SignIn();
  // Something that cannot be replaced by a file stands where the switch file goes.
  const auto file = SwitcherPath(Sess().MeridID);
  std::filesystem::remove(file);
  // A directory cannot be replaced by renaming a file onto it, and the child also keeps a plain
  // remove from clearing the way.
  std::filesystem::create_directories(file / "blocker");
  auto r = Call("SwitcherSet", {dc::MakeString("enabled"), dc::MakeBool(true)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(RemoteName(r.error()), "com.talvex.kvcloud.Daemon.SwitcherSet");
  // The switch in memory must follow the file: as the write failed, it still reads off, and no
  // change signal may go out.
  EXPECT_EQ(Call("SwitcherGet", {dc::MakeString("enabled")})->at(0).Get<bool>(), false);
  SendMarker();
  ASSERT_TRUE(signals_->Wait(LoginStatus(2)));
  EXPECT_EQ(signals_->Count([](const dc::Message& m) { return IsKVSignal(m, "SwitcherChange"); }), 0u);
}

TEST_F(AppsTest, SyncTimeEventsCountOnlyWithTheMainSwitchOn) {
  SetAllowList(json::array());
  StartDaemon();
  SignIn();
  const auto file = SwitcherPath(Sess().MeridID);
  daemon_->onMsgDeal({core::MsgSyncTime, int64_t{1700000000}});
  EXPECT_EQ(daemon_->LastSyncTm.Get(), 0);
  ASSERT_TRUE(Call("SwitcherSet", {dc::MakeString("enabled"), dc::MakeBool(true)}).has_value());
  // Only a positive int64 counts as a time; zero, a negative number, a string and no data at all
  // leave the stamp at 0.
  for (const core::MsgData& bad : {core::MsgData{int64_t{0}}, core::MsgData{int64_t{-5}}, core::MsgData{std::string("9")},
                                   core::MsgData{}}) {
    daemon_->onMsgDeal({core::MsgSyncTime, bad});
  }
  EXPECT_EQ(daemon_->LastSyncTm.Get(), 0);
  daemon_->onMsgDeal({core::MsgSyncTime, int64_t{1700000000}});
  EXPECT_EQ(daemon_->LastSyncTm.Get(), 1700000000);
  EXPECT_EQ(json::parse(test::Slurp(file))["lastSyncTime"], 1700000000);
  ASSERT_TRUE(signals_->Wait([](const dc::Message& m) {
    if (m.type != dc::Message::Type::Signal || m.member != "PropertiesChanged" || m.args.size() < 2) return false;
    auto changed = dc::ReadVariantMap(m.args[1]);
    return changed && changed->count("LastSyncTime") == 1;
  }));
}

TEST_F(AppsTest, SwitcherRefreshEmitsOnlyForAnAccount) {
  SetAllowList(json::array());
  StartDaemon();
  daemon_->onMsgDeal({core::MsgSwitcherRefresh, std::string("")});
  daemon_->onMsgDeal({core::MsgSwitcherRefresh, std::string("m-1")});
  ASSERT_TRUE(signals_->Wait(LoginStatus(4)));
  SendMarker();
  ASSERT_TRUE(signals_->Wait(LoginStatus(2)));
  EXPECT_EQ(signals_->Count(LoginStatus(4)), 1u);
}

TEST_F(AppsTest, ACorruptSwitchFileStartsFromWhatDecoded) {
  SetAllowList(json::array({Entry("/usr/bin/notes")}));
  StartDaemon();
  SignIn();
  const auto file = SwitcherPath(Sess().MeridID);
  // enabled is a proper bool but lastSyncTime is a string, so decoding fails partway. The bool is
  // kept and the time stays 0. Write is given a path relative to the directory, hence the
  // conversion.
  dir_.Write(std::filesystem::relative(file, dir_.path()).string(), "{\"enabled\":true,\"lastSyncTime\":\"x\"}");
  Switcher loaded;
  loaded.Load(file);
  EXPECT_TRUE(loaded.IsEnabled("enabled"));
  EXPECT_EQ(loaded.LastSyncTime(), 0);
  EXPECT_NE(Log().find("[Modules] Failed to load kvcloud switcher err:"), std::string::npos);
}

}  // namespace
}  // namespace talvex::service::kvcloud

namespace talvex::service::kvcloud {
namespace {

TEST_F(AppsTest, WithoutTheServerTheKeyringCopyIsAttached) {
  // The text is compared byte for byte with ToJSON() at the end, so its field order and its lack
  // of spaces must match what the list writes.
  const std::string copy =
      R"({"list":{"/usr/bin/kept":{"name":"kept","appid":"id-k","path":"/usr/bin/kept","lang_path":"",)"
      R"("msg_callback":"{}","show_switcher":true}},"path":{"id-k":"/usr/bin/kept"}})";
  ASSERT_TRUE(infrastructure::keyring::Set(kWhiteListService, kWhiteListUser, copy));
  StartDaemon();  // nobody signed in: the server cannot be asked
  auto item = ProcessWhiteList().FindPath("/usr/bin/kept");
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->AppID, "id-k");
  EXPECT_EQ(ProcessWhiteList().ToJSON(), copy);
}

}  // namespace
}  // namespace talvex::service::kvcloud
