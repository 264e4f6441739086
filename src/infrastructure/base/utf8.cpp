/*
 * Decodes strict UTF-8 one sequence at a time; the validity check and the repair both walk the
 * text by the length the decoder returns, and take 0 as a bad byte.
 */
#include "infrastructure/base/utf8.h"

namespace talvex::infrastructure::base {

std::size_t Utf8SequenceAt(std::string_view s, std::size_t i, char32_t* rune) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  std::size_t need;
  // The second byte's range depends on the lead byte: E0 80 would begin an overlong form, so E0
  // needs A0 or more, and F4 stops at 8F to stay within U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    // For E2 82 AC, r goes from 0x02 to 0x82 to 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  *rune = r;
  return need + 1;
}

bool IsValidUtf8(std::string_view s) {
  char32_t r;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = Utf8SequenceAt(s, i, &r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  char32_t r;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = Utf8SequenceAt(s, i, &r);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Steps one byte only, so a valid character right after a broken lead byte is kept.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace talvex::infrastructure::base
