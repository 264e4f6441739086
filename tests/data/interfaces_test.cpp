// The interface XML installed for each bus object is what the object really exports: the same
// methods (argument types in and out), signals and properties (type and access).
#include <gio/gio.h>

#include <set>
#include <sstream>
#include <string>

#include "cmd/talvex-talvexid-daemon/harness.h"

namespace talvex::test::daemon {
namespace {

struct NodeInfoDeleter {
  void operator()(GDBusNodeInfo* n) const { g_dbus_node_info_unref(n); }
};
using NodeInfo = std::unique_ptr<GDBusNodeInfo, NodeInfoDeleter>;

NodeInfo Parse(const std::string& xml, std::string& error) {
  GError* err = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), &err);
  if (node == nullptr) {
    error = err != nullptr ? err->message : "unknown";
    g_clear_error(&err);
  }
  return NodeInfo(node);
}

std::string Signature(GDBusArgInfo** args) {
  std::string out;
  for (auto** a = args; a != nullptr && *a != nullptr; ++a) out += (*a)->signature;
  return out;
}

// One line per member: kind, name and types (argument names are documentation only).
std::set<std::string> Members(const GDBusInterfaceInfo* iface) {
  std::set<std::string> out;
  for (auto** m = iface->methods; m != nullptr && *m != nullptr; ++m) {
    out.insert("method " + std::string((*m)->name) + " (" + Signature((*m)->in_args) + ") -> (" +
               Signature((*m)->out_args) + ")");
  }
  for (auto** s = iface->signals; s != nullptr && *s != nullptr; ++s) {
    out.insert("signal " + std::string((*s)->name) + " (" + Signature((*s)->args) + ")");
  }
  for (auto** p = iface->properties; p != nullptr && *p != nullptr; ++p) {
    const int flags = (*p)->flags;
    std::string access = (flags & G_DBUS_PROPERTY_INFO_FLAGS_READABLE) ? "read" : "";
    if (flags & G_DBUS_PROPERTY_INFO_FLAGS_WRITABLE) access += "write";
    out.insert("property " + std::string((*p)->name) + " " + (*p)->signature + " " + access);
  }
  return out;
}

std::string Join(const std::set<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += "  " + l + "\n";
  return out;
}

class InterfaceXmlTest : public DaemonHarness {
 protected:
  // The live object's interface compared with the installed file; the live XML is printed on a
  // difference.
  // With subset, only what the object exports must be in the file (an object still being built).
  void Compare(const dc::Conn& conn, const std::string& name, const std::string& path, bool subset = false) {
    SCOPED_TRACE(name);
    auto file = fs::path(TALVEX_SOURCE_DIR) / "data" / "interfaces" / (name + ".xml");
    std::string error;
    auto installed = Parse(Slurp(file), error);
    ASSERT_TRUE(installed) << file << ": " << error;
    ASSERT_EQ(installed->interfaces != nullptr && installed->interfaces[0] != nullptr, true) << file;
    auto* want = g_dbus_node_info_lookup_interface(installed.get(), name.c_str());
    ASSERT_NE(want, nullptr) << file << " does not declare " << name;

    auto r = conn->Call(name, path, "org.freedesktop.DBus.Introspectable", "Introspect", {}, kWait);
    ASSERT_TRUE(r.has_value()) << r.error().Text() << Output();
    const std::string xml = dc::ReadString(r->at(0)).value_or("");
    auto live = Parse(xml, error);
    ASSERT_TRUE(live) << error << "\n" << xml;
    auto* got = g_dbus_node_info_lookup_interface(live.get(), name.c_str());
    ASSERT_NE(got, nullptr) << xml;
    if (!subset) {
      EXPECT_EQ(Join(Members(want)), Join(Members(got))) << "the object exports:\n" << xml;
      return;
    }
    const auto declared = Members(want);
    for (const auto& member : Members(got)) {
      EXPECT_EQ(declared.count(member), 1u) << member << " is not in " << file << "; the object exports:\n" << xml;
    }
  }

  bool Exports(const std::string& name, const std::string& path, const std::string& member) {
    auto r = client_->Call(name, path, "org.freedesktop.DBus.Introspectable", "Introspect", {}, kWait);
    return r && dc::ReadString(r->at(0)).value_or("").find("\"" + member + "\"") != std::string::npos;
  }
};

TEST_F(InterfaceXmlTest, AccountObjectAndHelper) {
  StartReadyDaemon();
  Compare(client_, "com.talvex.talvexid", "/com/talvex/talvexid");
  // The daemon has asked the helper for the hardware record at start: the helper is running.
  auto sys = dc::Connection::OpenPrivate(dc::Connection::Bus::System);
  ASSERT_TRUE(sys.has_value());
  Compare(*sys, "com.talvex.sync.Helper", "/com/talvex/sync/Helper");
}

TEST_F(InterfaceXmlTest, CloudServiceObject) {
  StartReadyDaemon();
  // Until the object has its switch methods, what it has must match the file.
  const bool complete = Exports(kKVName, "/com/talvex/kvcloud/Daemon", "SwitcherDump");
  Compare(client_, kKVName, "/com/talvex/kvcloud/Daemon", !complete);
}

TEST_F(InterfaceXmlTest, SyncObject) {
  StartReadyDaemon();
  if (!session_.HasOwner("com.talvex.sync.Daemon")) GTEST_SKIP() << "this daemon has no settings-sync object yet";
  Compare(client_, "com.talvex.sync.Daemon", "/com/talvex/sync/Daemon");
}

}  // namespace
}  // namespace talvex::test::daemon
