#pragma once
// The process-wide settings store. Keys are case-insensitive ("kvcloud.Server" and
// "KVCLOUD.server" are the same key). Two layers: the values of the most recently read settings
// file, and defaults. A look-up returns the file value if present, else the default, else the
// empty value of the asked type. Reading another file replaces the whole file layer; defaults
// stay.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/base/error.h"

namespace talvex::infrastructure::config {

// Reads the file as INI (whatever its extension) and makes its values the file layer. A key in a
// section is addressed as "section.key"; a key before any section as "key". On an error the
// file layer is left as it was.
base::Status ReadInConfig(const std::filesystem::path& file);

// Stores value as the default of key.
void SetDefault(std::string_view key, std::string value);

// True when the file layer or the defaults hold the key.
bool IsSet(std::string_view key);

// The value as written ("" when absent).
std::string GetString(std::string_view key);

// The value read as a decimal 64-bit integer, white space around it ignored; 0 when absent or
// when it is anything else than such a number.
int64_t GetInt64(std::string_view key);

// The value split at runs of white space ("a  b\tc" -> {"a", "b", "c"}); empty when absent.
std::vector<std::string> GetStringSlice(std::string_view key);

// Drops both layers. For tests.
void ResetForTest();

// Helpers shared with other readers of settings-like text.
std::string TrimSpace(std::string_view s);
std::vector<std::string> SplitFields(std::string_view s);

}  // namespace talvex::infrastructure::config
