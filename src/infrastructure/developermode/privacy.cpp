/*
 * Keeps consents as a map from key to time in one JSON file, which is read and parsed again for
 * each query. ConfirmPrivacy checks the key, then loads the whole map under a process-wide lock,
 * sets one entry and rewrites the file. HasConfirmPrivacy loads and looks up without that lock, so
 * it depends on the file being replaced through WriteFileAtomic.
 */
#include "infrastructure/developermode/privacy.h"

#include <sys/stat.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "infrastructure/base/file.h"
#include "infrastructure/base/json_wire.h"
#include "infrastructure/base/sysroot.h"
#include "infrastructure/base/utf8.h"
#include "infrastructure/log/log.h"

namespace talvex::infrastructure::developermode {
namespace json = base::json;
namespace {

base::Status CheckPrivacyKey(std::string_view key) {
  // The limit counts bytes, not characters: 100 characters of three bytes each make 300 bytes and
  // are refused.
  if (key.size() > kMaxPrivacyKeyBytes) {
    return base::Fail("privacy key too long: " + std::to_string(key.size()) + " bytes, at most " +
                      std::to_string(kMaxPrivacyKeyBytes));
  }
  if (!base::IsValidUtf8(key)) return base::Fail("privacy key is not valid UTF-8");
  for (char c : key) {
    // Plain char may be signed; without the cast a UTF-8 byte such as 0xC3 would be negative and
    // pass for a control character.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return base::Fail("privacy key holds a control character");
  }
  return {};
}

}  // namespace

std::filesystem::path PrivacyDir() { return base::SysPath("/var/cache/talvex/talvex-sync-daemon"); }
std::filesystem::path PrivacyPath() { return PrivacyDir() / "privacy.json"; }

std::string PrivacyConfirmLogs::ToJSON() const {
  json::ObjectWriter logs;
  for (const auto& [key, log] : Logs) {  // std::map: keys in byte order
    json::ObjectWriter entry;
    entry.Field("Time", log.Time);
    logs.FieldRaw(key, std::move(entry).Finish());
  }
  json::ObjectWriter root;
  root.FieldRaw("Logs", std::move(logs).Finish());
  return std::move(root).Finish();
}

ConfirmLogsResult GetConfirmLogs() {
  ConfirmLogsResult result;
  auto text = base::ReadFile(PrivacyPath());
  if (!text) {
    result.status = base::Fail(text.error());
    return result;
  }
  auto value = json::Parse(*text);
  if (!value) {
    result.status = base::Fail(value.error());
    return result;
  }
  const auto* logs = json::FindKey(*value, "Logs");
  // No Logs, or a null one, is a valid file without consents: the result is an empty map and
  // success.
  if (logs == nullptr || logs->is_null()) return result;
  if (!logs->is_object()) {
    result.status = base::Fail("json: cannot decode Logs: not an object");
    return result;
  }
  for (const auto& [key, entry] : logs->items()) {
    // Preset so that the time is defined even if ReadField leaves it untouched.
    ConfirmLog log{json::kZeroTime};
    if (!entry.is_null() && !entry.is_object()) {
      result.status = base::Fail("json: cannot decode Logs." + key + ": not an object");
      return result;
    }
    if (auto st = json::ReadField(entry, "Time", log.Time); !st) {
      // Entries decoded before this one stay in result.logs next to the error.
      result.status = st;
      return result;
    }
    result.logs.Logs[key] = log;
  }
  return result;
}

base::Status ConfirmPrivacy(std::string_view key, const base::Clock& clock) {
  if (auto st = CheckPrivacyKey(key); !st) return st;
  // Calls read, change and rewrite the same file: one at a time, so that no consent is lost.
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::error_code ec;
  if (!std::filesystem::exists(PrivacyDir(), ec)) {
    // The mode given here depends on the umask, so chmod sets it afterwards; a directory that
    // already exists keeps its mode.
    std::filesystem::create_directories(PrivacyDir(), ec);
    if (ec) return base::Fail(base::Error::FromErrno("mkdir " + PrivacyDir().string(), ec.value()));
    ::chmod(PrivacyDir().c_str(), 0755);
  }
  // A file that does not exist yet gives an empty map, so the first consent creates it.
  auto logs = GetConfirmLogs().logs;
  // With 1023 keys stored a new one still fits and makes 1024; the next new one is refused.
  if (logs.Logs.count(std::string(key)) == 0 && logs.Logs.size() >= kMaxPrivacyKeys) {
    return base::Fail("too many privacy keys: at most " + std::to_string(kMaxPrivacyKeys));
  }
  logs.Logs[std::string(key)] = ConfirmLog{clock.Now()};
  return base::WriteFileAtomic(PrivacyPath(), logs.ToJSON(), 0644);
}

base::Result<bool> HasConfirmPrivacy(std::string_view key) {
  auto result = GetConfirmLogs();
  if (!result.status) return base::Fail(result.status.error());
  return result.logs.Logs.count(std::string(key)) > 0;
}

}  // namespace talvex::infrastructure::developermode
