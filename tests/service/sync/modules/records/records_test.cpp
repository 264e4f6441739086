// The plain settings records: exact bytes, decoding rules, equality and the three-way merge.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "service/sync/modules/registry/registry.h"

namespace ifc = talvex::service::sync::modules::ifc;
namespace registry = talvex::service::sync::modules::registry;

namespace {

// Looks a module up by name in a list built once, on the first call. The list is a function-local
// static, so the returned reference stays good after the call ends. The tests share these
// prototypes and get records of their own through Model or DecodeRecord.
const ifc::DataIFC& Prototype(const std::string& name) {
  static const auto prototypes = registry::NewPrototypes();
  for (const auto& p : prototypes) {
    if (p->Name() == name) return *p;
  }
  // ADD_FAILURE records the message but lets the function run on. An unknown name leaves no
  // reference to return, so the abort ends the whole test program.
  ADD_FAILURE() << "no prototype " << name;
  std::abort();
}

// Gives the caller a new record of its own, for input that has to decode. On an error it reports
// the module with the error text and then ends the test program.
std::unique_ptr<ifc::DataIFC> Decode(const std::string& module, const std::string& json) {
  auto r = ifc::DecodeRecord(Prototype(module), json);
  EXPECT_TRUE(r) << module << ": " << (r ? "" : r.error().Text());
  // EXPECT_TRUE does not stop the function, so without this line the failed result would be
  // dereferenced below.
  if (!r) std::abort();
  return std::move(*r);
}

// Each name is followed by a space, the last one too. The joined string pins the set of modules as
// well as their order, so a module added, dropped, renamed or moved changes the text.
TEST(Records, PrototypesInRegistryOrder) {
  std::string names;
  for (const auto& p : registry::NewPrototypes()) names += p->Name() + " ";
  EXPECT_EQ(names, "appearance background dock launcher network peripherals power screen_edge screensaver audio updater ");
}

// A fresh record: zero values, absent groups and lists as null, keys in declared order.
TEST(Records, EmptyRecordBytes) {
  // The texts are compared byte for byte, so key order counts: appearance writes version last, the
  // other records here write it first. The background module is registered but has no row in this
  // table.
  const struct {
    const char* module;
    const char* json;
  } cases[] = {
      {"appearance", R"({"font_size":0,"gtk":"","icon":"","cursor":"","font_standard":"","font_monospace":"","version":""})"},
      {"audio", R"({"version":"","soundeffect":null})"},
      {"dock", R"({"version":"","icon_size":0,"window_size_efficient":0,"window_size_fashion":0,"display_mode":"","hide_mode":"","position":"","docked_apps":null,"plugins":null})"},
      {"launcher", R"({"version":"","display_mode":"","fullscreen":false})"},
      {"network", R"({"version":"","connections":null})"},
      {"peripherals", R"({"version":"","mouse":null,"touchpad":null})"},
      {"power", R"({"version":"","screen_black_lock":false,"sleep_lock":false})"},
      {"screen_edge", R"({"version":"","left_bottom":"","left_top":"","right_bottom":"","right_top":""})"},
      {"screensaver", R"({"version":"","battery_delay":0,"line_power_delay":0,"lock_screen_at_awake":false,"current":""})"},
      {"updater", R"({"version":"","auto_clean":false,"auto_check_updates":false,"auto_download_updates":false,"smart_mirror_enabled":false,"source_check_enabled":false})"},
  };
  for (const auto& c : cases) {
    // Model makes a separate record, so the shared prototype stays as it was. Together with the
    // decoding check below, this says that a key missing from the input leaves the value a fresh
    // record has.
    EXPECT_EQ(Prototype(c.module).Model()->Encode(), c.json) << c.module;
    // Decoding "{}" leaves everything at zero.
    EXPECT_EQ(Decode(c.module, "{}")->Encode(), c.json) << c.module;
  }
}

// Keys come back in declared order whatever order they arrived in; unknown keys are dropped.
TEST(Records, RoundTripDropsUnknownKeys) {
  const struct {
    const char* module;
    const char* in;
    const char* out;
  } cases[] = {
      {"appearance",
       R"({"version":"1.0","extra":{"a":1},"gtk":"dark","icon":"i","cursor":"c","font_standard":"Sans","font_monospace":"Mono","font_size":10.5})",
       R"({"font_size":10.5,"gtk":"dark","icon":"i","cursor":"c","font_standard":"Sans","font_monospace":"Mono","version":"1.0"})"},
      {"audio", R"({"soundeffect":{"message":true,"nope":true,"enabled":true},"version":"1"})",
       R"({"version":"1","soundeffect":{"enabled":true,"audio_volume_change":false,"camera_shutter":false,"complete_copy":false,"complete_print":false,"desktop_login":false,"desktop_logout":false,"device_added":false,"device_removed":false,"dialog_error_critical":false,"dialog_error":false,"dialog_error_serious":false,"message":true,"power_plug":false,"power_unplug":false,"power_unplug_battery_low":false,"screen_capture_complete":false,"screen_capture":false,"suspend_resume":false,"system_shutdown":false,"trash_empty":false,"x_talvex_app_sent_to_desktop":false}})"},
      {"dock",
       R"({"plugins":{"b":{"y":1e21,"x":3},"a":null},"docked_apps":["x.desktop","<y>.desktop"],"icon_size":4294967295,"position":"bottom","other":1})",
       R"({"version":"","icon_size":4294967295,"window_size_efficient":0,"window_size_fashion":0,"display_mode":"","hide_mode":"","position":"bottom","docked_apps":["x.desktop","\u003cy\u003e.desktop"],"plugins":{"a":null,"b":{"x":3,"y":1e+21}}})"},
      {"dock", R"({"docked_apps":[],"plugins":{}})",
       R"({"version":"","icon_size":0,"window_size_efficient":0,"window_size_fashion":0,"display_mode":"","hide_mode":"","position":"","docked_apps":[],"plugins":{}})"},
      {"network",
       R"({"connections":[{"filename":"home","type":"wireless","contents":"W2Nvbm5lY3Rpb25d","x":1},{"type":"vpn","filename":"work","contents":null}],"version":"2"})",
       R"({"version":"2","connections":[{"type":"wireless","filename":"home","contents":"W2Nvbm5lY3Rpb25d"},{"type":"vpn","filename":"work","contents":null}]})"},
      {"peripherals", R"({"touchpad":{"natural_scroll":true,"speed":3}})",
       R"({"version":"","mouse":null,"touchpad":{"natural_scroll":true}})"},
      {"screensaver", R"({"battery_delay":-1,"line_power_delay":9007199254740993,"current":"flow"})",
       R"({"version":"","battery_delay":-1,"line_power_delay":9007199254740993,"lock_screen_at_awake":false,"current":"flow"})"},
  };
  // A group that is present is written with all its declared keys: soundeffect arrives with only
  // message and enabled known, and returns with the others as false. A group that is absent stays
  // null, like mouse beside a given touchpad.
  for (const auto& c : cases) {
    auto d = Decode(c.module, c.in);
    EXPECT_EQ(d->Encode(), c.out) << c.module;
    // What we write reads back to the same bytes.
    EXPECT_EQ(Decode(c.module, d->Encode())->Encode(), c.out) << c.module;
  }
}

TEST(Records, BadInputIsAnError) {
  // The icon_size rows sit at the edges of an unsigned 32-bit number: -1 is below it, 4294967296
  // is one above the largest value, and 1.5 is not whole. Wrong types are refused inside lists and
  // groups too, such as a number in docked_apps. A plugin's value may be null, as the round trip
  // shows, but not 1.
  const struct {
    const char* module;
    const char* json;
  } cases[] = {
      {"launcher", "not json"},
      {"launcher", R"({"fullscreen":"yes"})"},
      {"launcher", R"([1,2])"},
      {"launcher", R"("text")"},
      {"appearance", R"({"font_size":"big"})"},
      {"dock", R"({"icon_size":-1})"},
      {"dock", R"({"icon_size":4294967296})"},
      {"dock", R"({"icon_size":1.5})"},
      {"dock", R"({"docked_apps":"a"})"},
      {"dock", R"({"docked_apps":[1]})"},
      {"dock", R"({"plugins":[]})"},
      {"dock", R"({"plugins":{"a":1}})"},
      {"audio", R"({"soundeffect":true})"},
      {"audio", R"({"soundeffect":{"message":1}})"},
      {"peripherals", R"({"mouse":[]})"},
      {"network", R"({"connections":{}})"},
      {"network", R"({"connections":[{"contents":"@@@"}]})"},
      {"network", R"({"connections":[{"contents":5}]})"},
      {"network", R"({"connections":[7]})"},
      {"screensaver", R"({"battery_delay":1e30})"},
  };
  for (const auto& c : cases) {
    // This calls DecodeRecord directly because the Decode helper would abort the program on the
    // very failure that is wanted here.
    auto r = ifc::DecodeRecord(Prototype(c.module), c.json);
    EXPECT_FALSE(r) << c.module << " " << c.json;
  }
  // A null text is an empty record.
  EXPECT_TRUE(ifc::DecodeRecord(Prototype("dock"), "null"));
}

// Equality compares the settings, never the service's version label.
TEST(Records, Equal) {
  // Lists are compared in order, so a,b differs from b,a. Numbers inside plugins are compared by
  // value, so 1 equals 1.0. Empty and absent differ for docked_apps, plugins and soundeffect, but
  // the network record treats an empty connections list and a missing one as equal.
  const struct {
    const char* module;
    const char* local;
    const char* cache;
    bool equal;
  } cases[] = {
      {"appearance", R"({"gtk":"dark","version":"1"})", R"({"gtk":"dark","version":"2"})", true},
      {"appearance", R"({"font_size":10})", R"({"font_size":10.5})", false},
      {"launcher", R"({"display_mode":"F"})", R"({"display_mode":"W"})", false},
      {"power", R"({"sleep_lock":true,"version":"a"})", R"({"sleep_lock":true})", true},
      {"dock", R"({"docked_apps":["a","b"]})", R"({"docked_apps":["b","a"]})", false},
      {"dock", R"({"docked_apps":[]})", R"({})", false},
      {"dock", R"({"plugins":{}})", R"({"plugins":null})", false},
      {"dock", R"({"plugins":{"p":{"n":1}}})", R"({"plugins":{"p":{"n":1.0}}})", true},
      {"dock", R"({"plugins":{"p":{"n":1}}})", R"({"plugins":{"p":{"n":2}}})", false},
      {"audio", R"({"soundeffect":{}})", R"({})", false},
      {"audio", R"({"soundeffect":{"message":true}})", R"({"soundeffect":{"message":false}})", false},
      {"audio", R"({"version":"x"})", R"({"version":"y","soundeffect":null})", true},
      {"peripherals", R"({"mouse":{"natural_scroll":false}})", R"({"mouse":null})", false},
      {"screen_edge", R"({"left_top":"a"})", R"({"left_top":"b"})", false},
      {"screensaver", R"({"current":"x","version":"1"})", R"({"current":"x","version":"3"})", true},
      {"updater", R"({"auto_clean":true})", R"({"auto_clean":false})", false},
      {"network", R"({"version":"1","connections":[]})", R"({"version":"2"})", true},
  };
  for (const auto& c : cases) {
    // Equal is asked in one direction only, local against cache, so checking the reverse takes
    // another row with the two swapped.
    EXPECT_EQ(Decode(c.module, c.local)->Equal(*Decode(c.module, c.cache)), c.equal)
        << c.module << " " << c.local << " vs " << c.cache;
  }
}

// The three-way merge: what changed on this machine (local against cache) goes into the cloud
// record; everything else, the version label first, keeps the cloud's value.
TEST(Records, Merge) {
  // In the launcher row display_mode is F locally and W in the cache, so F goes in. fullscreen is
  // true on both sides, so the cloud's false stays, and version stays C although L and K differ. A
  // key missing from both local and cache counts as unchanged, which is how the dock keeps the
  // cloud's position left.
  const struct {
    const char* module;
    const char* local;
    const char* cache;
    const char* cloud;
    const char* merged;
  } cases[] = {
      {"launcher", R"({"display_mode":"F","fullscreen":true,"version":"L"})",
       R"({"display_mode":"W","fullscreen":true,"version":"K"})", R"({"display_mode":"W","fullscreen":false,"version":"C"})",
       R"({"version":"C","display_mode":"F","fullscreen":false})"},
      {"appearance", R"({"gtk":"dark","font_size":11,"icon":"a"})", R"({"gtk":"light","font_size":10,"icon":"a"})",
       R"({"gtk":"light","font_size":10,"icon":"b","cursor":"c"})",
       R"({"font_size":11,"gtk":"dark","icon":"b","cursor":"c","font_standard":"","font_monospace":"","version":""})"},
      // Same apps in another order: the lists differ, the cloud takes the local list whole.
      {"dock", R"({"docked_apps":["b","a"],"icon_size":40})", R"({"docked_apps":["a","b"],"icon_size":40})",
       R"({"docked_apps":["a","b","c"],"icon_size":48,"position":"left"})",
       R"({"version":"","icon_size":48,"window_size_efficient":0,"window_size_fashion":0,"display_mode":"","hide_mode":"","position":"left","docked_apps":["b","a"],"plugins":null})"},
      {"dock", R"({"plugins":{"p":{"on":true}},"hide_mode":"smart"})", R"({"plugins":{"p":{"on":false}},"hide_mode":"keep"})",
       R"({"plugins":{"q":{}},"hide_mode":"keep","version":"C"})",
       R"({"version":"C","icon_size":0,"window_size_efficient":0,"window_size_fashion":0,"display_mode":"","hide_mode":"smart","position":"","docked_apps":null,"plugins":{"p":{"on":true}}})"},
      {"power", R"({"sleep_lock":true})", R"({"sleep_lock":false})", R"({"screen_black_lock":true})",
       R"({"version":"","screen_black_lock":true,"sleep_lock":true})"},
      {"screen_edge", R"({"left_top":"x","right_top":"r"})", R"({"left_top":"y","right_top":"r"})",
       R"({"left_top":"z","right_top":"c"})",
       R"({"version":"","left_bottom":"","left_top":"x","right_bottom":"","right_top":"c"})"},
      {"screensaver", R"({"battery_delay":60,"current":"a","lock_screen_at_awake":true})",
       R"({"battery_delay":30,"current":"a","lock_screen_at_awake":true})", R"({"battery_delay":30,"current":"b"})",
       R"({"version":"","battery_delay":60,"line_power_delay":0,"lock_screen_at_awake":false,"current":"b"})"},
      {"updater", R"({"auto_clean":true,"source_check_enabled":true})", R"({"auto_clean":false,"source_check_enabled":true})",
       R"({"smart_mirror_enabled":true})",
       R"({"version":"","auto_clean":true,"auto_check_updates":false,"auto_download_updates":false,"smart_mirror_enabled":true,"source_check_enabled":false})"},
      {"peripherals", R"({"mouse":{"natural_scroll":true},"touchpad":{"natural_scroll":true}})",
       R"({"mouse":{"natural_scroll":false},"touchpad":{"natural_scroll":true}})",
       R"({"mouse":{"natural_scroll":false},"touchpad":{"natural_scroll":false}})",
       R"({"version":"","mouse":{"natural_scroll":true},"touchpad":{"natural_scroll":false}})"},
      {"audio", R"({"soundeffect":{"message":true,"enabled":true}})", R"({"soundeffect":{"enabled":true}})",
       R"({"soundeffect":{"trash_empty":true}})",
       R"({"version":"","soundeffect":{"enabled":false,"audio_volume_change":false,"camera_shutter":false,"complete_copy":false,"complete_print":false,"desktop_login":false,"desktop_logout":false,"device_added":false,"device_removed":false,"dialog_error_critical":false,"dialog_error":false,"dialog_error_serious":false,"message":true,"power_plug":false,"power_unplug":false,"power_unplug_battery_low":false,"screen_capture_complete":false,"screen_capture":false,"suspend_resume":false,"system_shutdown":false,"trash_empty":true,"x_talvex_app_sent_to_desktop":false}})"},
  };
  // The plugins object is taken whole, like the list: local has p, the cloud has q, and the result
  // has p alone. Groups are merged key by key: in soundeffect the changed message is taken,
  // enabled is true in both local and cache and so stays false, and trash_empty keeps the cloud's
  // true.
  for (const auto& c : cases) {
    auto cloud = Decode(c.module, c.cloud);
    // Merge writes into the record it is called on, so cloud holds the result afterwards and has
    // to be decoded anew for each row.
    cloud->Merge(*Decode(c.module, c.local), *Decode(c.module, c.cache));
    EXPECT_EQ(cloud->Encode(), c.merged) << c.module << " local " << c.local;
    // The record handed to the settings service is the merged cloud record itself.
    auto local = Decode(c.module, c.local);
    // Addresses are compared here, not contents: GenCache has to return cloud itself, so its
    // reference is good only as long as cloud lives.
    EXPECT_EQ(&cloud->GenCache(*local), cloud.get()) << c.module;
  }
}

// A group missing from one of the three records never breaks the merge: the cloud takes the local
// group when the local machine has one the cache or cloud lacks, and keeps its own otherwise.
TEST(Records, MergeWithMissingGroups) {
  const char* on = R"({"natural_scroll":true})";
  const char* off = R"({"natural_scroll":false})";
  // The argument is pasted in as raw JSON, so the text null turns into a JSON null, meaning no
  // group, and not into a string. The on and off texts become objects.
  auto rec = [](const char* mouse) { return std::string(R"({"mouse":)") + mouse + "}"; };
  // A removal is not passed on: with local null, cache on and cloud off, the result is off. When
  // the cloud has no group, even an unchanged local one is copied to it, as the rows with equal
  // local and cache show. With no group in local or cloud, the result stays null.
  const struct {
    const char* local;
    const char* cache;
    const char* cloud;
    const char* mouse_after;
  } cases[] = {
      {on, "null", off, on},       // appeared on this machine
      {"null", on, off, off},      // gone locally: the cloud keeps its own
      {"null", "null", on, on},    // no group here at all
      {on, off, "null", on},       // the cloud had none
      {off, off, "null", off},     // unchanged here, the cloud had none: starts from the local group
      {on, on, "null", on},
      {"null", on, "null", "null"},
  };
  for (const auto& c : cases) {
    auto cloud = Decode("peripherals", rec(c.cloud));
    cloud->Merge(*Decode("peripherals", rec(c.local)), *Decode("peripherals", rec(c.cache)));
    // None of the inputs has a touchpad, so the null expected there also shows that merging one
    // group does not create the other.
    EXPECT_EQ(cloud->Encode(), std::string(R"({"version":"","mouse":)") + c.mouse_after + R"(,"touchpad":null})")
        << c.local << " " << c.cache << " " << c.cloud;
  }
  // The same rules for the sound effects.
  auto cloud = Decode("audio", R"({"soundeffect":null})");
  // Neither the cache nor the cloud has the group, so the local one arrives. Searching for one key
  // spares spelling out the long list of effects.
  cloud->Merge(*Decode("audio", R"({"soundeffect":{"message":true}})"), *Decode("audio", "{}"));
  EXPECT_NE(cloud->Encode().find(R"("message":true)"), std::string::npos);
  // The opposite case: the group is gone locally though the cache had it, and the cloud's message
  // has to survive.
  cloud = Decode("audio", R"({"soundeffect":{"message":true}})");
  cloud->Merge(*Decode("audio", "{}"), *Decode("audio", R"({"soundeffect":{}})"));
  EXPECT_NE(cloud->Encode().find(R"("message":true)"), std::string::npos);
}

}  // namespace
