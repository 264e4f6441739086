/*
 * Cuts text into pieces for the hardware readers and parses or formats single values. Trimming and
 * field splitting share one white-space test, built on Utf8SequenceAt, that looks forwards or
 * backwards from a byte offset. The trimming and splitting functions return views into the
 * caller's text, which must outlive them, while padding, hashing and UTF-8 repair build new
 * strings. No state is kept between calls.
 */
#include "hardware/utils/text.h"

#include <openssl/evp.h>

#include "infrastructure/base/utf8.h"

#include <limits>
#include <memory>

namespace talvex::hardware::utils {
namespace {

using infrastructure::base::Utf8SequenceAt;

bool IsWhiteSpace(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of the white-space character starting at i, or 0.
size_t SpaceAt(std::string_view s, size_t i) {
  char32_t cp = 0;
  const size_t n = Utf8SequenceAt(s, i, &cp);
  return n != 0 && IsWhiteSpace(cp) ? n : 0;
}

// Length of the white-space character ending just before end, or 0.
size_t SpaceBefore(std::string_view s, size_t end) {
  // No character accepted by IsWhiteSpace takes more than three bytes in UTF-8, so three tries
  // suffice. The decoded length must equal n, so that the character ends exactly at the given
  // position.
  for (size_t n = 1; n <= 3 && n <= end; ++n) {
    const size_t start = end - n;
    char32_t cp = 0;
    if (Utf8SequenceAt(s, start, &cp) == n && IsWhiteSpace(cp)) return n;
  }
  return 0;
}

}  // namespace

std::string_view TrimTrailingNewlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

std::string_view TrimBlanks(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const size_t n = SpaceAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    const size_t n = SpaceBefore(s, end);
    // The second test keeps end from passing below begin, where the length given to substr would
    // wrap around.
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    const size_t n = SpaceAt(s, i);
    if (n != 0) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      // A single byte is enough even inside a longer character, because a continuation byte cannot
      // begin a valid sequence.
      ++i;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    // A separator at the very end leaves start equal to the size, where substr still gives an
    // empty part: "a," becomes "a" and "".
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::optional<std::pair<std::string_view, std::string_view>> SplitFirst(std::string_view s, char sep) {
  const size_t pos = s.find(sep);
  if (pos == std::string_view::npos) return std::nullopt;
  return std::make_pair(s.substr(0, pos), s.substr(pos + 1));
}

std::vector<std::string_view> Lines(std::string_view text, bool* truncated) {
  constexpr size_t kMaxLine = 64 * 1024;
  std::vector<std::string_view> lines;
  if (truncated != nullptr) *truncated = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    // The length is measured with any '\r' still on. Lines before the oversized one are returned;
    // it and the rest are not.
    if (end - start > kMaxLine) {
      if (truncated != nullptr) *truncated = true;
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (last) break;
    start = end + 1;
  }
  return lines;
}

std::optional<int64_t> ParseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so that INT64_MIN fits.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tested before multiplying, as signed overflow is undefined. With value at
    // -922337203685477580, digit 8 gives that same bound and lands on the minimum, while digit 9
    // gives the bound -922337203685477579 and is refused.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // 9223372036854775808 without a minus sign ends here, since its positive form does not fit.
    if (value == kMin) return std::nullopt;
    return -value;
  }
  return value;
}

std::string ToValidUtf8(std::string_view s) { return infrastructure::base::ToValidUtf8(s); }

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A digest failure shows only as an empty string.
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

std::string ZeroPad(std::string_view s, size_t width) {
  // Width counts characters: a valid UTF-8 sequence or a stray byte is one.
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++chars) {
    char32_t cp = 0;
    const size_t n = Utf8SequenceAt(s, i, &cp);
    i += n == 0 ? 1 : n;
  }
  std::string out;
  // The guard stops width - chars from wrapping; "bda" at width 4 becomes "0bda".
  if (chars < width) out.assign(width - chars, '0');
  out.append(s);
  return out;
}

}  // namespace talvex::hardware::utils
