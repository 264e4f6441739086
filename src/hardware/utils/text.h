#pragma once
// Small text helpers shared by the hardware readers. Every reader treats its input as hostile:
// these helpers never read outside the given view and never throw.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvex::hardware::utils {

// Removes every trailing '\n' (only newlines; blanks and '\r' stay).
std::string_view TrimTrailingNewlines(std::string_view s);

// Removes leading and trailing white space: ASCII blanks (space, \t, \n, \v, \f, \r) and the Unicode
// white-space characters encoded in UTF-8 (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000). Bytes that are not valid UTF-8 are never white space.
std::string_view TrimBlanks(std::string_view s);

// Splits at the same white space as TrimBlanks, dropping empty fields.
std::vector<std::string_view> Fields(std::string_view s);

// Splits at every occurrence of sep (an empty input gives one empty part).
std::vector<std::string_view> Split(std::string_view s, char sep);

// Splits at the first occurrence of sep; nullopt when sep does not occur.
std::optional<std::pair<std::string_view, std::string_view>> SplitFirst(std::string_view s, char sep);

// Lines of a text split at '\n'; a final '\r' of each line is dropped, and a text ending in '\n'
// has no empty last line. Reading stops (and *truncated is set) at a line longer than 64 KiB.
std::vector<std::string_view> Lines(std::string_view text, bool* truncated = nullptr);

// A decimal integer: optional '+' or '-', then at least one digit, nothing else; nullopt when it
// does not parse or does not fit in 64 bits.
std::optional<int64_t> ParseDecimal(std::string_view s);

// Replaces every byte that is not part of a valid UTF-8 sequence with U+FFFD (one replacement per
// byte; surrogates and overlong forms are invalid).
std::string ToValidUtf8(std::string_view s);

// SHA-256 of the bytes as 64 lowercase hexadecimal digits.
std::string Sha256Hex(std::string_view data);

// Left-pads s with '0' to width characters (UTF-8 sequences and stray bytes count as one
// character each; longer texts stay as they are).
std::string ZeroPad(std::string_view s, size_t width);

}  // namespace talvex::hardware::utils
