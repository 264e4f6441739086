/*
 * Stores each module's settings as a JSON file in one directory and offers them on the bus through
 * one object per module. The free functions check names and do the file work; the class calls them
 * under mu_, so bus calls and local edits through one instance do not overlap. Start exports the
 * objects and then launches a thread that watches the sync name and announces each module's path
 * when that name has an owner. The destructor has to stop this thread before the objects go.
 */
#include "devdesktop/settings.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "infrastructure/base/file.h"
#include "infrastructure/dbus_conn/name_owner.h"
#include "infrastructure/dbus_conn/variant.h"

namespace talvex::tools::devdesktop {

namespace {

namespace fs = std::filesystem;

// Callers build a file name from the module name, so the exact match against the list also keeps a
// name such as "../x" from pointing outside the directory.
base::Status CheckModule(std::string_view module) {
  const auto& all = SettingsModules();
  if (std::find(all.begin(), all.end(), module) == all.end()) {
    return base::Fail("unknown settings module \"" + std::string(module) + "\"");
  }
  return {};
}

// The D-Bus error name is the interface plus the method, so a failed Get is reported as
// "com.talvex.sync.Config.Get".
dbus_conn::DBusError ConfigError(std::string_view method, const base::Error& err) {
  return {std::string(kConfigInterface) + "." + std::string(method), err.Text()};
}

// The record with its "version" label replaced (key order kept).
std::string WithLabel(const std::string& json, const std::string& label) {
  // With exceptions turned off, text that does not parse gives a discarded value; that is not an
  // object either, so such a record is returned unchanged.
  auto value = nlohmann::ordered_json::parse(json, nullptr, false);
  if (!value.is_object()) return json;
  value["version"] = label;
  return value.dump();
}

}  // namespace

const std::vector<std::string>& SettingsModules() {
  static const std::vector<std::string> kModules{"appearance", "background",  "dock",        "launcher",
                                                 "network",    "peripherals", "power",       "screen_edge",
                                                 "screensaver", "audio",      "updater"};
  return kModules;
}

std::string SettingsPath(std::string_view module) { return "/com/talvex/devdesktop/settings/" + std::string(module); }

// A module without a file yields an empty string, not an error; SetWallpaper and Handle rely on
// this to tell "no settings yet" from a failed read.
base::Result<std::string> ReadModule(const fs::path& dir, std::string_view module) {
  if (auto st = CheckModule(module); !st) return tl::unexpected(st.error());
  const fs::path file = dir / (std::string(module) + ".json");
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::string();
  return base::ReadFile(file);
}

base::Status WriteModule(const fs::path& dir, std::string_view module, std::string_view json) {
  if (auto st = CheckModule(module); !st) return st;
  // Parsing serves as a check here: the caller's own text is written, so its key order and spacing
  // survive. Empty text, an array or a bare number is refused before the old file is touched.
  auto value = nlohmann::json::parse(json, nullptr, false);
  if (value.is_discarded() || !value.is_object()) {
    return base::Fail("settings of \"" + std::string(module) + "\" must be a JSON object");
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Fail("create " + dir.string() + ": " + ec.message());
  return base::WriteFileAtomic(dir / (std::string(module) + ".json"), json, 0644);
}

// The image is copied before the record is changed, so the stored URI names a file already in
// place. If a later step fails, the copied image stays behind and background.json keeps its former
// content.
base::Result<std::string> SetWallpaper(const fs::path& dir, size_t index, const fs::path& image) {
  auto bytes = base::ReadFile(image);
  if (!bytes) return tl::unexpected(bytes.error());
  // The path is made absolute because it goes into a file URI. Just the file name of the source is
  // kept, so a second image with the same name replaces the first copy.
  const fs::path target = fs::absolute(dir) / "wallpapers" / image.filename();
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return base::Fail("create " + target.parent_path().string() + ": " + ec.message());
  if (auto st = base::WriteFileAtomic(target, *bytes, 0644); !st) return tl::unexpected(st.error());
  const std::string uri = "file://" + target.string();

  auto text = ReadModule(dir, "background");
  if (!text) return tl::unexpected(text.error());
  auto record = text->empty() ? nlohmann::ordered_json::object() : nlohmann::ordered_json::parse(*text, nullptr, false);
  if (!record.is_object()) return base::Fail("background.json is not a JSON object");
  // This key is added before the reference uris is taken: an ordered_json keeps its members in a
  // vector, and inserting one can move the others and leave the reference dangling. For the same
  // reason uris must not be used after the erase below.
  if (!record.contains("version")) record["version"] = "1.0";
  auto& uris = record["background_uris"];
  // A missing key was just created as null, so it becomes an array here, as does a value of
  // another type.
  if (!uris.is_array()) uris = nlohmann::ordered_json::array();
  while (uris.size() <= index) uris.push_back("");
  // The padding makes this slot exist: with index 2 and an empty array, three empty strings are
  // added and the last is overwritten, giving ["", "", uri]. Entries already present at other
  // indexes are kept.
  uris[index] = uri;
  // The service names its files by URI: the file references are rebuilt from them by the reader.
  record.erase("workspace");
  if (auto st = WriteModule(dir, "background", record.dump()); !st) return tl::unexpected(st.error());
  return uri;
}

SettingsServices::SettingsServices(SettingsOptions options) : options_(std::move(options)) {
  if (options_.modules.empty()) options_.modules = SettingsModules();
}

// Closing the queue ends the loop in Follow so that join can return, though a round of Register
// calls under way finishes first. The objects are then dropped explicitly, because their handlers
// use mu_ and sets_, which are declared after registrations_ and would otherwise be destroyed
// before it. signals_ is null when Start did not get as far as subscribing.
SettingsServices::~SettingsServices() {
  if (signals_) signals_->Close();
  if (follower_.joinable()) follower_.join();
  registrations_.clear();
}

// Stops at the first module that is unknown or cannot be exported; objects exported before that
// stay on the bus until the destructor runs.
base::Status SettingsServices::Start(const dbus_conn::Conn& conn) {
  conn_ = conn;
  for (const auto& module : options_.modules) {
    if (auto st = CheckModule(module); !st) return st;
    dbus_conn::InterfaceDecl decl{kConfigInterface,
                                  {{"Get", {}, {{"data", "ay"}}}, {"Set", {{"data", "ay"}}, {}}},
                                  {},
                                  {}};
    // The handler holds its own copy of the module name, which is how the shared Handle knows
    // whose file a call concerns.
    auto reg = conn->Register(SettingsPath(module), decl,
                              [this, module](const dbus_conn::MethodCall& call) { return Handle(module, call); });
    if (!reg) return base::Fail(reg.error().Wrap("export " + module));
    registrations_.push_back(std::move(*reg));
  }
  // Follow the sync object's name before reading its owner, so that no change is missed.
  signals_ = conn->Subscribe(16);
  // Started last, so each path is already exported when RegisterAll announces it, and conn_ and
  // signals_ are set before the thread reads them.
  follower_ = std::thread([this] { Follow(); });
  return {};
}

void SettingsServices::Follow() {
  dbus_conn::NameOwner sync(kSyncName);
  if (auto st = sync.Start(conn_); !st) {
    std::fprintf(stderr, "devdesktop settings: cannot follow %s: %s\n", kSyncName, st.error().Text().c_str());
    return;
  }
  // An owner that was there before the start causes no change signal, so it is handled here; the
  // loop covers later owners. An empty owner means the name was given up, and there is nobody to
  // register with.
  if (!sync.Owner().empty()) RegisterAll();
  while (auto msg = signals_->Pop()) {
    if (sync.Observe(*msg) && !sync.Owner().empty()) RegisterAll();
  }
}

void SettingsServices::RegisterAll() {
  for (const auto& module : options_.modules) {
    auto r = conn_->Call(kSyncName, kSyncPath, kSyncInterface, "Register",
                         {dbus_conn::MakeString(module), dbus_conn::MakeString(SettingsPath(module))},
                         std::chrono::seconds(10));
    if (!r) continue;  // the sync object went away again: it registers us when it is back
    // Taken after the call has returned, not around it: the sync object may send Get or Set while
    // handling Register, and Handle needs mu_ to answer. The count adds up over rounds, so two
    // complete rounds of eleven modules give 22.
    std::lock_guard lock(mu_);
    ++registered_;
    cv_.notify_all();
  }
}

dbus_conn::MethodReply SettingsServices::Handle(const std::string& module, const dbus_conn::MethodCall& call) {
  if (call.member == "Get") {
    auto text = Read(module);
    if (!text) return tl::unexpected(ConfigError("Get", text.error()));
    // The label changes the reply alone, not the file, and a module without settings still answers
    // with empty data.
    if (!options_.label.empty() && !text->empty()) *text = WithLabel(*text, options_.label);
    return std::vector<dbus_conn::Variant>{dbus_conn::MakeBytes(std::vector<uint8_t>(text->begin(), text->end()))};
  }
  if (call.member == "Set") {
    std::optional<std::vector<uint8_t>> bytes;
    // A missing argument and one that is not a byte array both leave bytes unset, so one check
    // refuses both.
    if (!call.args.empty()) bytes = dbus_conn::ReadBytes(call.args[0]);
    if (!bytes) return tl::unexpected(dbus_conn::DBusError{"org.freedesktop.DBus.Error.InvalidArgs", "invalid arguments"});
    if (auto st = Write(module, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())); !st) {
      return tl::unexpected(ConfigError("Set", st.error()));
    }
    // Write locks mu_ itself and the mutex is not recursive, so the lock is taken after it
    // returns. A Set that failed has already left and is not listed.
    std::lock_guard lock(mu_);
    sets_.push_back(module);
    return std::vector<dbus_conn::Variant>{};
  }
  return tl::unexpected(dbus_conn::DBusError{"org.freedesktop.DBus.Error.UnknownMethod", "No such method"});
}

base::Result<std::string> SettingsServices::Read(std::string_view module) const {
  std::lock_guard lock(mu_);
  return ReadModule(options_.dir, module);
}

base::Status SettingsServices::Write(std::string_view module, std::string_view json) {
  std::lock_guard lock(mu_);
  return WriteModule(options_.dir, module, json);
}

size_t SettingsServices::Registrations() const {
  std::lock_guard lock(mu_);
  return registered_;
}

std::vector<std::string> SettingsServices::SetCalls() const {
  std::lock_guard lock(mu_);
  return sets_;
}

bool SettingsServices::WaitRegistrations(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return registered_ >= n; });
}

}  // namespace talvex::tools::devdesktop
