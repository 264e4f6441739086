// The UpYun error table: the vendor's eight-digit codes (header X-Error-Code) and their messages,
// used only to make error texts ("40400001" is the one code acted upon).
#include <map>
#include <string>
#include <string_view>

#include "cloud-blob/upyun/upyun.h"

namespace talvex::cloud_blob::upyun {
namespace {

// Maps the service's error codes to readable messages. The table is put together on first use from
// two sources: the individual messages in kOwn, then a generated message for every remaining code
// inside kRanges. ErrorMessage looks codes up in that table, which is not changed after it is
// built.
struct CodeRange {
  int first;
  int last;
  const char* family;  // the message of a code without one of its own, followed by its number
};

// Both ends are inclusive. The gaps between ranges are deliberate to keep: a code that falls in
// one, such as 50300019, gets no entry and so an empty message.
constexpr CodeRange kRanges[] = {
    {40000001, 40000038, "bad request"},       {40010001, 40010003, "bad request parameter"},
    {40010029, 40010029, "bad request parameter"}, {40010033, 40010033, "bad request parameter"},
    {40011001, 40011034, "bad storage request"}, {40011051, 40011062, "bad image request"},
    {40011091, 40011092, "bad directory request"}, {40100001, 40100021, "unauthorized"},
    {40300001, 40300030, "forbidden"},         {40400001, 40400002, "not found"},
    {40600001, 40600002, "not acceptable"},    {40800001, 40800001, "request timeout"},
    {41500001, 41500001, "unsupported media type"}, {42900001, 42900004, "too many requests"},
    {50300000, 50300003, "service unavailable"}, {50300006, 50300018, "service unavailable"},
    {50300020, 50300036, "service unavailable"}, {50300038, 50300043, "service unavailable"},
};

// Codes with a message of their own.
const std::map<std::string, std::string, std::less<>> kOwn = {
    {"", "unknown"},
    {"40000001", "need content length"},
    {"40000002", "need content body"},
    {"40000003", "authorization error"},
    {"40000004", "date header required"},
    {"40000005", "invalid date format"},
    {"40000006", "content md5 not match"},
    {"40000007", "bucket not exist"},
    {"40000008", "file name too long"},
    {"40000009", "path too deep"},
    {"40000010", "invalid file name"},
    {"40100001", "need authorization"},
    {"40100002", "date offset error"},
    {"40100003", "date header too old"},
    {"40100004", "user not exist"},
    {"40100005", "signature error"},
    {"40100006", "account blocked"},
    {"40300001", "has no permission"},
    {"40300002", "bucket blocked"},
    {"40300003", "file already exists"},
    {"40300011", "directory not empty"},
    {"40400001", "file or directory not found"},
    {"40400002", "bucket not found"},
    {"40600001", "file type not acceptable"},
    {"40800001", "request timeout"},
    {"41500001", "unsupported media type"},
    {"42900001", "too many requests"},
    {"42900002", "too many requests for this file"},
    {"42900003", "too many requests for this bucket"},
    {"42900004", "too many concurrent uploads"},
    {"50300000", "unknown error"},
    {"50300001", "storage unavailable"},
    {"50300002", "metadata unavailable"},
    {"50300003", "upload failed"},
};

std::map<std::string, std::string, std::less<>> BuildTable() {
  std::map<std::string, std::string, std::less<>> table = kOwn;
  for (const auto& r : kRanges) {
    for (int code = r.first; code <= r.last; ++code) {
      std::string key = std::to_string(code);
      // Individual messages win, since a range fills only codes still absent. The number is the
      // last three digits without leading zeros: 40000011 becomes "bad request 11", while 40000001
      // stays "need content length".
      if (!table.count(key)) table.emplace(key, std::string(r.family) + " " + std::to_string(code % 1000));
    }
  }
  return table;
}

const std::map<std::string, std::string, std::less<>>& Table() {
  // The language makes this initialisation run once even when threads race to it. It copies kOwn,
  // so it must not be reached from another source's static initialisers, which may run before kOwn
  // exists.
  static const auto table = BuildTable();
  return table;
}

}  // namespace

std::string ErrorMessage(std::string_view code) {
  // The transparent comparator lets a string_view be looked up without building a string.
  auto it = Table().find(code);
  // An unlisted code gives an empty text, whereas an empty code has its own entry and gives
  // "unknown".
  return it == Table().end() ? "" : it->second;
}

// Counts 193 entries: the 192 codes covered by the ranges, which include each numbered code in
// kOwn, and the empty code.
size_t ErrorTableSize() { return Table().size(); }

}  // namespace talvex::cloud_blob::upyun
