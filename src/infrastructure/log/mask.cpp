#include "infrastructure/log/mask.h"

#include <array>
#include <cctype>

namespace talvex::infrastructure::log {
namespace {

enum class Kind { None, Secret, Code, RestOfLine };

bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
}

std::string Normalize(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '-' || c == '_' || c == '.') continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

Kind Classify(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kContains = {
      "token", "sessionid", "password", "passwd", "secret", "signature", "credential", "autologinkey", "bindkey",
      "privatekey"};
  std::string n = Normalize(name);
  if (n.empty()) return Kind::None;
  if (n.find("authorization") != std::string::npos) return Kind::RestOfLine;
  for (std::string_view word : kContains) {
    if (n.find(word) != std::string::npos) return Kind::Secret;
  }
  if (n == "pwd" || n == "sid") return Kind::Secret;
  if (n == "code") return Kind::Code;
  return Kind::None;
}

bool IsInteger(std::string_view v) {
  if (!v.empty() && (v.front() == '-' || v.front() == '+')) v.remove_prefix(1);
  if (v.empty()) return false;
  for (char c : v) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Whether a bare (unquoted) value is left visible.
bool KeepBare(Kind kind, std::string_view v) {
  if (v.empty() || v == "null" || v == "true" || v == "false") return true;
  return kind == Kind::Code && IsInteger(v);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Number of backslashes right before position p.
size_t BackslashesBefore(std::string_view s, size_t p) {
  size_t n = 0;
  while (p > n && s[p - n - 1] == '\\') ++n;
  return n;
}

// End of a bracketed value starting after the opening bracket at open; the position of the
// matching closing bracket, or s.size().
size_t MatchBracket(std::string_view s, size_t open) {
  char o = s[open];
  char c = o == '[' ? ']' : '}';
  int depth = 0;
  for (size_t p = open; p < s.size(); ++p) {
    if (s[p] == o) ++depth;
    if (s[p] == c && --depth == 0) return p;
  }
  return s.size();
}

struct Span {
  size_t begin;  // first byte of the value
  size_t end;    // one past the value (its closing quote or bracket is not part of it)
  bool quoted;
};

// The value starting at k (after the separator and blanks). boxed: inside a GVariant box "<...>",
// whose closing '>' also ends a bare value.
Span ValueAt(std::string_view s, size_t k, Kind kind, bool boxed = false) {
  const size_t n = s.size();
  if (s[k] == '<') {
    // GVariant text: the value is boxed, <'abc'> or <int64 5>, maybe with a type annotation
    // (<@s 'abc'>) or in boxes of boxes (<<'abc'>>); the innermost box's content is the value.
    size_t p = k;
    while (p < n && s[p] == '<') {
      ++p;
      if (p < n && s[p] == '@') {
        while (p < n && !IsBlank(s[p]) && s[p] != '>') ++p;
      }
      while (p < n && IsBlank(s[p])) ++p;
    }
    if (p >= n || s[p] == '>') return {p, p, true};
    return ValueAt(s, p, kind, true);
  }
  if (k + 1 < n && s[k] == '\\' && s[k + 1] == '"') {
    // A JSON string inside a JSON string: ends at the next quote escaped by exactly one backslash.
    for (size_t p = k + 2; p < n; ++p) {
      if (s[p] == '"' && BackslashesBefore(s, p) == 1) return {k + 2, p - 1, true};
    }
    return {k + 2, n, true};
  }
  if (s[k] == '"') {
    for (size_t p = k + 1; p < n; ++p) {
      if (s[p] == '"' && BackslashesBefore(s, p) % 2 == 0) return {k + 1, p, true};
    }
    return {k + 1, n, true};
  }
  if (s[k] == '\'') {
    // GVariant and Python-like text: \' inside is a quote of the value, not its end.
    for (size_t p = k + 1; p < n; ++p) {
      if (s[p] == '\'' && BackslashesBefore(s, p) % 2 == 0) return {k + 1, p, true};
    }
    return {k + 1, n, true};
  }
  if (s[k] == '[' || s[k] == '{') return {k + 1, MatchBracket(s, k), true};
  size_t p = k;
  if (kind == Kind::RestOfLine) {
    while (p < n && s[p] != '\n' && s[p] != '\r' && s[p] != '"' && s[p] != '\'' && s[p] != ']' && s[p] != '}') ++p;
  } else {
    while (p < n && !std::isspace(static_cast<unsigned char>(s[p])) && s[p] != '&' && s[p] != ';' && s[p] != ',' &&
           s[p] != ')' && s[p] != ']' && s[p] != '}' && s[p] != '"' && s[p] != '\'' && s[p] != '\\' &&
           !(boxed && s[p] == '>')) {
      ++p;
    }
  }
  return {k, p, false};
}

}  // namespace

bool IsSecretName(std::string_view name) { return Classify(name) != Kind::None; }

std::string Mask(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    if (!IsNameChar(s[i]) || (i > 0 && IsNameChar(s[i - 1]))) {
      out += s[i++];
      continue;
    }
    size_t j = i;
    while (j < n && IsNameChar(s[j])) ++j;
    Kind kind = Classify(s.substr(i, j - i));
    out.append(s.substr(i, j - i));
    i = j;
    if (kind == Kind::None) continue;

    // Optional closing quote of a quoted key, blanks, then ":" or "=".
    size_t k = j;
    if (k + 1 < n && s[k] == '\\' && s[k + 1] == '"') {
      k += 2;
    } else if (k < n && (s[k] == '"' || s[k] == '\'')) {
      ++k;
    }
    while (k < n && IsBlank(s[k])) ++k;
    if (k >= n || (s[k] != ':' && s[k] != '=')) continue;
    ++k;
    while (k < n && IsBlank(s[k])) ++k;
    if (k >= n) continue;

    Span v = ValueAt(s, k, kind);
    std::string_view value = s.substr(v.begin, v.end - v.begin);
    bool keep = v.quoted ? value.empty() : KeepBare(kind, value);
    out.append(s.substr(j, v.begin - j));
    if (keep) {
      out.append(value);
    } else {
      out.append(kMasked);
    }
    i = v.end;
  }
  return out;
}

std::string MaskValue(std::string_view name, std::string_view value) {
  Kind kind = Classify(name);
  if (kind == Kind::None) return Mask(value);
  if (value.empty() || (kind == Kind::Code && IsInteger(value))) return std::string(value);
  return std::string(kMasked);
}

std::string MaskMap(const std::map<std::string, std::string>& map) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ' ';
    first = false;
    out += key;
    out += ':';
    out += MaskValue(key, value);
  }
  out += ']';
  return out;
}

std::string MaskWhole(std::string_view value) {
  if (value.empty()) return "";
  return std::string(kMasked) + "(" + std::to_string(value.size()) + " bytes)";
}

}  // namespace talvex::infrastructure::log
