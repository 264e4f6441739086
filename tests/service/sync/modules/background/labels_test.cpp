// Two machines whose settings services use different layout labels: after one round of
// synchronisation neither uploads again. The round follows the module manager's decisions with
// records only (no files travel: the wallpaper settings here are a slide show).
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/sync/modules/registry/registry.h"

namespace ifc = talvex::service::sync::modules::ifc;

namespace {

struct Machine {
  std::string label;
  std::string settings;  // what the service stores (it reports it under its own label)
  std::string cache;
  std::string cache_version;
};

struct Cloud {
  std::string data;
  std::string version;
  int uploads = 0;
  int next = 0;
  std::string NewVersion() { return "v" + std::to_string(++next + 100); }
};

std::unique_ptr<ifc::DataIFC> Decode(const ifc::DataIFC& proto, const std::string& json) {
  auto r = ifc::DecodeRecord(proto, json);
  EXPECT_TRUE(r) << json;
  return r ? std::move(*r) : proto.Model();
}

std::string Reported(const Machine& m) {
  auto v = nlohmann::ordered_json::parse(m.settings);
  v["version"] = m.label;
  return v.dump();
}

void Apply(Machine& m, const std::string& bytes, const std::string& version) {
  m.settings = bytes;
  m.cache = bytes;
  m.cache_version = version;
}

// One module's run on machine m.
void SyncRun(const ifc::DataIFC& proto, Machine& m, Cloud& cloud) {
  auto local = Decode(proto, Reported(m));
  if (cloud.data.empty()) {  // nothing in the cloud yet
    cloud.data = Reported(m);
    cloud.version = cloud.NewVersion();
    ++cloud.uploads;
    Apply(m, cloud.data, cloud.version);
    return;
  }
  auto c = Decode(proto, cloud.data);
  if (m.cache.empty()) {  // first sync on this machine
    Apply(m, c->GenCache(*local).Encode(), cloud.version);
    return;
  }
  auto k = Decode(proto, m.cache);
  if (local->Equal(*k)) {
    if (cloud.version > m.cache_version) Apply(m, c->GenCache(*local).Encode(), cloud.version);
    return;
  }
  c->Merge(*local, *k);
  cloud.data = c->Encode();
  cloud.version = cloud.NewVersion();
  ++cloud.uploads;
  Apply(m, c->GenCache(*local).Encode(), cloud.version);
}

TEST(VersionLabels, TwoMachinesStopUploadingAfterOneRound) {
  const struct {
    const char* module;
    const char* settings;
    const char* field;   // one the user changes on the machine labelled "2.0"
    const char* change;  // its new value
  } cases[] = {
      {"background", R"({"version":"1.0","slide_show":"30s"})", "slide_show_config", R"({"interval":"changed"})"},
      {"dock", R"({"version":"1.0","position":"bottom"})", "position", R"("changed")"},
      {"appearance", R"({"version":"1.0","gtk":"dark"})", "gtk", R"("changed")"},
  };
  for (const auto& t : cases) {
    std::unique_ptr<ifc::DataIFC> proto;
    for (auto& p : talvex::service::sync::modules::registry::NewPrototypes()) {
      if (p->Name() == t.module) proto = std::move(p);
    }
    ASSERT_TRUE(proto) << t.module;
    Machine a{"1.0", t.settings, "", ""};
    Machine b{"2.0", t.settings, "", ""};
    Cloud cloud;
    SyncRun(*proto, a, cloud);  // A uploads
    SyncRun(*proto, b, cloud);  // B applies
    const int after_first_round = cloud.uploads;
    for (int round = 0; round < 3; ++round) {
      SyncRun(*proto, a, cloud);
      SyncRun(*proto, b, cloud);
    }
    EXPECT_EQ(cloud.uploads, after_first_round) << t.module;
    // A real change still travels.
    auto v = nlohmann::ordered_json::parse(b.settings);
    v[t.field] = nlohmann::ordered_json::parse(t.change);
    b.settings = v.dump();
    SyncRun(*proto, b, cloud);
    SyncRun(*proto, a, cloud);
    EXPECT_NE(a.settings.find("changed"), std::string::npos) << t.module;
    const int after_change = cloud.uploads;
    SyncRun(*proto, a, cloud);
    SyncRun(*proto, b, cloud);
    EXPECT_EQ(cloud.uploads, after_change) << t.module;
  }
}

}  // namespace
