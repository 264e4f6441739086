// Content sniffing by the WHATWG MIME-sniffing algorithm (the rules for a resource without a
// supplied type), over the first 512 bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "cloud-blob/bucket.h"

namespace talvex::cloud_blob {
namespace {

constexpr size_t kSniffLen = 512;

bool IsWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }
bool IsTT(unsigned char b) { return b == ' ' || b == '>'; }  // tag-terminating byte

// Data that is all white space gives an empty view.
std::string_view SkipWS(std::string_view d) {
  size_t i = 0;
  while (i < d.size() && IsWS(static_cast<unsigned char>(d[i]))) ++i;
  return d.substr(i);
}

// An HTML tag: case-insensitive, after leading white space, followed by a tag-terminating byte.
bool MatchHTML(std::string_view data, std::string_view tag) {
  data = SkipWS(data);
  // The extra byte is the tag-terminating one read at the end, so "<HTML" with nothing after it
  // does not match.
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    auto b = static_cast<unsigned char>(data[i]);
    auto t = static_cast<unsigned char>(tag[i]);
    // Clearing bit 0x20 turns 'a' (0x61) into 'A' (0x41). It is done only where the tag has a
    // letter: the '1' of "<H1" (0x31) would become 0x11 and never match.
    if (t >= 'A' && t <= 'Z') b &= 0xDF;
    if (b != t) return false;
  }
  // This byte keeps short tags from matching longer ones: "<B" takes "<b>" but not "<br>".
  return IsTT(static_cast<unsigned char>(data[tag.size()]));
}

// Pattern with mask ("\xFF" where the byte must match, other masks applied first).
bool MatchMasked(std::string_view data, std::string_view mask, std::string_view pattern, bool skip_ws) {
  if (skip_ws) data = SkipWS(data);
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // Only the data is masked, so the pattern must hold zero wherever the mask does. The four size
    // bytes after "RIFF" are passed over in this way.
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

// substr stops at the end of the data, so data shorter than the prefix compares unequal and
// nothing is read past the end.
bool MatchPrefix(std::string_view data, std::string_view prefix) { return data.substr(0, prefix.size()) == prefix; }

bool MatchMP4(std::string_view data) {
  if (data.size() < 12) return false;
  // Big-endian size of the first box: the bytes 00 00 00 18 give 24.
  uint32_t box = (static_cast<unsigned char>(data[0]) << 24) | (static_cast<unsigned char>(data[1]) << 16) |
                 (static_cast<unsigned char>(data[2]) << 8) | static_cast<unsigned char>(data[3]);
  // The whole box must lie within the sniffed bytes, which keeps the loop below inside the data. A
  // size of 0 gets through, but then the loop has no round and the answer is false.
  if (data.size() < box || box % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the minor version
    // Brands are four bytes long and only three are compared, so "mp41" and "mp42" both count. A
    // box of 24 bytes is looked at in positions 8, 16 and 20.
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Looks for control bytes that plain text does not use. Tab, line feed, form feed, carriage return
// and escape (0x1B) are let through, as are bytes from 0x80 up, so UTF-8 text is not binary. Empty
// data is not binary either.
bool LooksBinary(std::string_view data) {
  for (char c : data) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return true;
  }
  return false;
}

struct Exact {
  std::string_view prefix;
  const char* type;
};

// The mask needs at least as many bytes as the pattern, since MatchMasked indexes both by the
// pattern's length.
struct Masked {
  std::string_view mask;
  std::string_view pattern;
  const char* type;
};

using namespace std::string_view_literals;

// Letters must be upper case here, as MatchHTML folds the data and not the tag.
constexpr std::string_view kHTMLTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                          "<DIV",           "<FONT", "<TABLE", "<A",     "<STYLE",  "<TITLE",
                                          "<B",             "<BODY", "<BR",    "<P",     "<!--"};

const Exact kExactBefore[] = {
    {"%PDF-"sv, "application/pdf"},
    {"%!PS-Adobe-"sv, "application/postscript"},
};

// The zero mask bytes at the end accept any value but still ask for a length: a UTF-16 mark
// matches only when at least four bytes are there.
const Masked kBOMs[] = {
    {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"},
    {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"},
};

// The sv suffix keeps the full length of the literal. As a plain C string, "\x00\x00\x01\x00"
// would end at its first zero byte and become an empty prefix, which matches everything.
const Exact kExactAfter[] = {
    {"\x00\x00\x01\x00"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "image/x-icon"},
    {"BM"sv, "image/bmp"},
    {"GIF87a"sv, "image/gif"},
    {"GIF89a"sv, "image/gif"},
};

const Masked kImagesAndMedia[] = {
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp"},
};

const Exact kExactImages[] = {
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "image/jpeg"},
};

// "AIFF" and "AVI " are literals of their own because a hex escape takes in every hex digit that
// follows: "\x00A" would be one byte. "WAVE" can stay joined, as W is no hex digit.
const Masked kMedia[] = {
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00" "AIFF"sv, "audio/aiff"},
    {"\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"},
    {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "AVI "sv, "video/avi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, "audio/wave"},
};

const Exact kLater[] = {
    {"\x1A\x45\xDF\xA3"sv, "video/webm"},
    {"\x00\x01\x00\x00"sv, "font/ttf"},
    {"OTTO"sv, "font/otf"},
    {"ttcf"sv, "font/collection"},
    {"wOFF"sv, "font/woff"},
    {"wOF2"sv, "font/woff2"},
    {"\x1F\x8B\x08"sv, "application/x-gzip"},
    {"PK\x03\x04"sv, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    {"\x00\x61\x73\x6D"sv, "application/wasm"},
};

// Passes over all bytes up to the "LP" that ends the pattern; data too short to reach it does not
// match.
constexpr std::string_view kFontObjectMask =
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv;
constexpr std::string_view kFontObjectPattern =
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00LP"sv;

}  // namespace

// The tables are tried in order and the first match wins.
std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  for (auto tag : kHTMLTags) {
    if (MatchHTML(data, tag)) return "text/html; charset=utf-8";
  }
  if (MatchMasked(data, "\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true)) return "text/xml; charset=utf-8";
  for (const auto& e : kExactBefore) {
    if (MatchPrefix(data, e.prefix)) return e.type;
  }
  for (const auto& m : kBOMs) {
    if (MatchMasked(data, m.mask, m.pattern, false)) return m.type;
  }
  for (const auto& e : kExactAfter) {
    if (MatchPrefix(data, e.prefix)) return e.type;
  }
  for (const auto& m : kImagesAndMedia) {
    if (MatchMasked(data, m.mask, m.pattern, false)) return m.type;
  }
  for (const auto& e : kExactImages) {
    if (MatchPrefix(data, e.prefix)) return e.type;
  }
  for (const auto& m : kMedia) {
    if (MatchMasked(data, m.mask, m.pattern, false)) return m.type;
  }
  if (MatchMP4(data)) return "video/mp4";
  if (MatchMasked(data, kFontObjectMask, kFontObjectPattern, false)) return "application/vnd.ms-fontobject";
  for (const auto& e : kLater) {
    if (MatchPrefix(data, e.prefix)) return e.type;
  }
  // Must stay behind the signature tests: a short "%PDF-1.7" has no control bytes and would pass
  // for text. Empty data ends up here as text/plain.
  if (!LooksBinary(data)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace talvex::cloud_blob
