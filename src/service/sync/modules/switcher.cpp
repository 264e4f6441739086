/*
 * Keeps one user's sync switches in memory and writes them to a JSON file. The position of a name
 * in kKeys is also its index in on_, so both the lookup and the file order follow that array.
 * Enable records a change in changed_, which WriteFile consults and clears, all under mu_.
 */
#include "service/sync/modules/switcher.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "infrastructure/base/file.h"
#include "infrastructure/base/json_wire.h"

namespace talvex::service::sync::modules {

namespace base = infrastructure::base;
namespace json = base::json;

namespace {
// For example "enabled" gives 0 and "dock" gives 3; -1 marks an unknown name.
int Slot(std::string_view name) {
  for (size_t i = 0; i < Switcher::kKeys.size(); ++i) {
    if (Switcher::kKeys[i] == name) return static_cast<int>(i);
  }
  return -1;
}
}  // namespace

void Switcher::Decode(std::string_view text) {
  auto parsed = json::Parse(text);
  // Text that is not a JSON object leaves every switch as it was.
  if (!parsed || !parsed->is_object()) return;
  std::unique_lock lock(mu_);
  for (size_t i = 0; i < kKeys.size(); ++i) {
    // Read into a copy, so a failed read cannot alter the switch. Loading does not set changed_,
    // so it causes no write by itself.
    bool v = on_[i];
    if (json::ReadField(*parsed, kKeys[i], v)) on_[i] = v;
  }
}

base::Result<bool> Switcher::Enable(std::string_view name, bool on) {
  int slot = Slot(name);
  if (slot < 0) return base::Fail(fmt::format("invalid Switcher name: {}", name));
  std::unique_lock lock(mu_);
  changed_ = on_[slot] != on;
  on_[slot] = on;
  return changed_;
}

bool Switcher::IsEnabled(std::string_view name) const {
  int slot = Slot(name);
  if (slot < 0) return false;
  std::shared_lock lock(mu_);
  return on_[slot];
}

// The caller must hold mu_, shared or exclusive; locking it again here could deadlock.
std::string Switcher::bytesLocked() const {
  json::ObjectWriter w;
  for (size_t i = 0; i < kKeys.size(); ++i) w.Field(kKeys[i], on_[i]);
  return std::move(w).Finish();
}

std::string Switcher::Bytes() const {
  std::shared_lock lock(mu_);
  return bytesLocked();
}

base::Status Switcher::WriteFile(const std::filesystem::path& path) {
  // Held through the write, so no switch can change between building the text and clearing
  // changed_.
  std::unique_lock lock(mu_);
  if (!changed_) return {};
  std::string content = bytesLocked();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return base::Fail(fmt::format("mkdir {}: {}", path.parent_path().string(), ec.message()));
  if (auto st = base::WriteFileAtomic(path, content, 0644); !st) return st;  // still changed: written next time
  changed_ = false;
  return {};
}

// Each user id has its own file; id 0 gives switcher-0.json.
std::filesystem::path SwitcherPath(const std::filesystem::path& home, int64_t uid) {
  return home / ".config" / "talvex" / "talvex-sync-daemon" / fmt::format("switcher-{}.json", uid);
}

}  // namespace talvex::service::sync::modules
