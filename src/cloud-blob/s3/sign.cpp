// AWS Signature Version 4 for path-style S3 requests.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <ctime>

#include "cloud-blob/s3/s3.h"

namespace talvex::cloud_blob::s3 {
namespace {

std::string Digest(const EVP_MD* md, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  // The digest is raw and may contain zero bytes, so its length is passed along; SHA-256 gives 32
  // bytes.
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

std::string HMAC256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &len);
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string TrimAll(std::string_view s) {
  // Leading and trailing blanks removed, inner runs of blanks collapsed to one.
  std::string out;
  bool blank = false;
  for (char c : s) {
    if (c == ' ' || c == '\t') {
      // A blank is only noted here and written before the next other character, so trailing blanks
      // never reach out. Leading ones are not noted at all: " a  b " becomes "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

std::string FormatTime(std::chrono::system_clock::time_point t, const char* format) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // UTC, as the "Z" in the format used for signing promises.
  gmtime_r(&secs, &tm);
  std::array<char, 32> buf{};
  size_t n = std::strftime(buf.data(), buf.size(), format, &tm);
  return std::string(buf.data(), n);
}

}  // namespace

std::string SHA256Hex(std::string_view data) { return share::Hex(Digest(EVP_sha256(), data)); }

std::string Base64(std::string_view bytes) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock adds.
  // 16 bytes need 4 * 6 + 1 = 25, and the resize below drops the NUL to leave 24.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string URIEncode(std::string_view text, bool keep_slash) { return share::Escape(text, keep_slash); }

std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& params) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(params.size());
  for (const auto& [k, v] : params) encoded.emplace_back(URIEncode(k, false), URIEncode(v, false));
  // Sorted as pairs and only then joined, because '=' would disturb the order: "a" must come
  // before "a-b", yet "a-b=" sorts before "a=". An empty value still gets its "=".
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [k, v] : encoded) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> SignV4(const SignInput& in, const Config& config) {
  const std::string region = config.Region.empty() ? "us-east-1" : config.Region;
  const std::string amz_date = FormatTime(in.now, "%Y%m%dT%H%M%SZ");
  // The first eight characters, "20240101" of "20240101T000000Z". Taking both from one time keeps
  // the date header, the scope and the key on the same day.
  const std::string day = amz_date.substr(0, 8);

  std::vector<std::pair<std::string, std::string>> headers = in.headers;
  // The caller must not pass Host or X-Amz-Date itself, or they would appear twice.
  headers.emplace_back("Host", in.host);
  headers.emplace_back("X-Amz-Date", amz_date);

  std::vector<std::pair<std::string, std::string>> canon;
  // Lower-cased, trimmed copies for the signature only; the headers returned keep their own
  // spelling.
  for (const auto& [k, v] : headers) canon.emplace_back(Lower(k), TrimAll(v));
  std::sort(canon.begin(), canon.end());
  std::string canonical_headers;
  std::string signed_headers;
  for (const auto& [k, v] : canon) {
    canonical_headers += k + ":" + v + "\n";
    if (!signed_headers.empty()) signed_headers += ';';
    // Built in the same loop so that the names follow the order of the header lines above.
    signed_headers += k;
  }
  // Each header line already ends in a newline, so the "\n" after them makes the blank line that
  // the format asks for.
  const std::string canonical_request = in.method + "\n" + in.path + "\n" + in.query + "\n" + canonical_headers +
                                        "\n" + signed_headers + "\n" + in.payload_hash;
  const std::string scope = day + "/" + region + "/s3/aws4_request";
  const std::string to_sign =
      "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + SHA256Hex(canonical_request);
  // Each HMAC result is the key of the next, as raw bytes and in this fixed order: day, region,
  // service, terminator. The values must be those of the scope, or the store derives another key.
  std::string key = HMAC256("AWS4" + config.SecretAccessKey, day);
  key = HMAC256(key, region);
  key = HMAC256(key, "s3");
  key = HMAC256(key, "aws4_request");
  const std::string signature = share::Hex(HMAC256(key, to_sign));
  // Added last because it carries the signature, so it cannot be among the signed headers.
  headers.emplace_back("Authorization", "AWS4-HMAC-SHA256 Credential=" + config.AccessKeyID + "/" + scope +
                                            ", SignedHeaders=" + signed_headers + ", Signature=" + signature);
  return headers;
}

}  // namespace talvex::cloud_blob::s3
