#pragma once
// Strict UTF-8: what counts as a valid sequence (no overlong forms, no surrogates, nothing above
// U+10FFFF), and the replacement of every byte that does not start one by U+FFFD.
#include <cstddef>
#include <string>
#include <string_view>

namespace talvex::infrastructure::base {

// Length of the valid UTF-8 sequence starting at s[i] (i < s.size()) with its code point in
// *rune, or 0 when the byte at i does not start one (invalid lead byte, truncated sequence,
// overlong form, surrogate, above U+10FFFF).
std::size_t Utf8SequenceAt(std::string_view s, std::size_t i, char32_t* rune);

bool IsValidUtf8(std::string_view s);

// Each byte that does not start a valid sequence becomes U+FFFD (one per byte).
std::string ToValidUtf8(std::string_view s);

}  // namespace talvex::infrastructure::base
