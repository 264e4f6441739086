/*
 * Keeps process-wide settings in two maps, one filled from an INI file and one from defaults,
 * behind a single shared mutex. Reading a file builds a new map outside the lock and moves it in
 * only after the whole text has parsed, so a failed read changes nothing. The typed getters go
 * through one look-up that copies the string out, and convert the copy without the lock. Keys are
 * lowered both when stored and when looked up.
 */
#include "infrastructure/config/settings.h"

#include <ini.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "infrastructure/base/file.h"

namespace talvex::infrastructure::config {
namespace {

using Layer = std::map<std::string, std::string>;

struct Store {
  std::shared_mutex mu;
  Layer file;
  Layer defaults;
};

Store& TheStore() {
  static Store store;
  return store;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower needs an unsigned char value; a negative char would be undefined behaviour.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::optional<std::string> Lookup(std::string_view key) {
  Store& s = TheStore();
  std::string k = Lower(key);
  std::shared_lock lock(s.mu);
  if (auto it = s.file.find(k); it != s.file.end()) return it->second;
  if (auto it = s.defaults.find(k); it != s.defaults.end()) return it->second;
  return std::nullopt;
}

int OnIniValue(void* user, const char* section, const char* name, const char* value) {
  auto* layer = static_cast<Layer*>(user);
  // Name "Server" in section "kvcloud" is stored as "kvcloud.server"; when a key comes twice, the
  // last value wins.
  std::string key = (section != nullptr && *section != '\0') ? std::string(section) + "." + name : std::string(name);
  (*layer)[Lower(key)] = value != nullptr ? value : "";
  return 1;
}

// The INI reader reads a line into a buffer of INI_MAX_LINE bytes and takes whatever does not fit
// as the next line: a longer line would be read as a wrong value and a stray line. Such a file is
// refused as a whole.
constexpr std::size_t kMaxLineBytes = INI_MAX_LINE - 1;  // the line's bytes, not counting "\n"

base::Status CheckLineLengths(std::string_view text) {
  std::size_t number = 1;
  for (std::size_t start = 0; start < text.size(); ++number) {
    std::size_t end = text.find('\n', start);
    // Without a final newline the line ends with the text, so the last line is checked as well.
    if (end == std::string_view::npos) end = text.size();
    if (end - start > kMaxLineBytes) {
      return base::Fail("line " + std::to_string(number) + " is longer than " + std::to_string(kMaxLineBytes) +
                        " bytes");
    }
    start = end + 1;
  }
  return {};
}

}  // namespace

std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && IsSpace(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::vector<std::string> SplitFields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    // Trailing white space leaves start at the end of the text, and no empty field is added.
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

base::Status ReadInConfig(const std::filesystem::path& file) {
  auto text = base::ReadFile(file);
  if (!text) return base::Fail(text.error().Wrap("read settings file " + file.string()));
  if (auto st = CheckLineLengths(*text); !st) return base::Fail(st.error().Wrap("parse settings file " + file.string()));
  Layer layer;
  int rc = ini_parse_string(text->c_str(), &OnIniValue, &layer);
  // inih gives the number of the first bad line, or a negative value for a failure of its own.
  if (rc != 0) {
    return base::Fail(rc > 0 ? "parse settings file " + file.string() + ": syntax error at line " + std::to_string(rc)
                             : "parse settings file " + file.string() + ": parser failure");
  }
  Store& s = TheStore();
  std::unique_lock lock(s.mu);
  // The old file values go as a whole; a key missing from the new file falls back to its default.
  s.file = std::move(layer);
  return {};
}

void SetDefault(std::string_view key, std::string value) {
  Store& s = TheStore();
  std::unique_lock lock(s.mu);
  s.defaults[Lower(key)] = std::move(value);
}

bool IsSet(std::string_view key) { return Lookup(key).has_value(); }

std::string GetString(std::string_view key) { return Lookup(key).value_or(""); }

int64_t GetInt64(std::string_view key) {
  std::string v = TrimSpace(GetString(key));
  const char* first = v.data();
  const char* last = v.data() + v.size();
  if (first != last && *first == '+') {
    // from_chars takes no plus sign, so it is skipped here; the check after it keeps "+-5" from
    // being read as -5.
    ++first;
    if (first != last && *first == '-') return 0;
  }
  int64_t out = 0;
  auto [ptr, ec] = std::from_chars(first, last, out);
  // Text after the digits, as in "12h", an empty value and an out-of-range number all give 0.
  if (ec != std::errc() || ptr != last || first == last) return 0;
  return out;
}

std::vector<std::string> GetStringSlice(std::string_view key) { return SplitFields(GetString(key)); }

void ResetForTest() {
  Store& s = TheStore();
  std::unique_lock lock(s.mu);
  s.file.clear();
  s.defaults.clear();
}

}  // namespace talvex::infrastructure::config
