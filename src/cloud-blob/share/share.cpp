/*
 * Small pieces the storage drivers build on: tagged error values, a reader over a string, and text
 * encoders and a date parser. Each error maker attaches a private tag type, and the matching
 * predicate looks for that tag in the root error, so wrapping an error in more context keeps its
 * kind recognisable.
 */
#include "cloud-blob/share/share.h"

#include <cstring>
#include <ctime>

namespace talvex::cloud_blob::share {
namespace {

struct NotFoundTag {};
struct NotImplementedTag {};

}  // namespace

base::Error NotFound() { return base::Error::WithDetail("Not Found", NotFoundTag{}); }
base::Error NotImplemented() { return base::Error::WithDetail("Not Implemented", NotImplementedTag{}); }

bool IsNotExist(const base::Error& err) { return err.Root().Find<NotFoundTag>() != nullptr; }
bool IsNotImplemented(const base::Error& err) { return err.Root().Find<NotImplementedTag>() != nullptr; }

base::Result<size_t> StringReader::Read(char* buf, size_t size) {
  // pos_ stays at or below the body size, so the subtraction cannot wrap; once everything is read
  // n is 0, the end signal.
  size_t n = std::min(size, body_.size() - pos_);
  std::memcpy(buf, body_.data() + pos_, n);
  pos_ += n;
  return n;
}

std::string Escape(std::string_view text, bool keep_slash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
        b == '_' || b == '~' || (keep_slash && b == '/')) {
      out += c;
    } else {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 0xf];
    }
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    out += hex[b >> 4];
    out += hex[b & 0xf];
  }
  return out;
}

std::optional<TimePoint> ParseHTTPDate(std::string_view text) {
  std::string s(text);
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm takes the fields as UTC, where mktime would shift them by the local zone.
  time_t t = timegm(&tm);
  return std::chrono::system_clock::from_time_t(t);
}

}  // namespace talvex::cloud_blob::share
