// libFuzzer entry for the JSON wire module as server answers reach it: the response envelope, a
// record read field by field, and the payload re-encoding. What it writes must read back. The same
// entry is linked into a normal test binary that replays the seed corpus
// (tests/infrastructure/utils).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "infrastructure/base/json_wire.h"
#include "infrastructure/utils/http_client.h"

namespace json = talvex::infrastructure::base::json;
namespace utils = talvex::infrastructure::utils;

namespace {

// A record with a field of every kind the readers know.
struct Record {
  std::string text;
  bool flag = false;
  std::int32_t small = 0;
  std::int64_t big = 0;
  double real = 0;
  std::vector<std::string> list;
  json::TimePoint time = json::kZeroTime;
  json::Json any;

  void Read(const json::Json& value) {
    json::ObjectReader r(value);
    r.Read("text", text).Read("flag", flag).Read("small", small).Read("big", big).Read("real", real);
    r.Read("list", list).Read("time", time).Read("any", any);
    (void)r.Status();
  }

  std::string Write() const {
    json::ObjectWriter w;
    w.Field("text", text).Field("flag", flag).Field("small", small).Field("big", big).Field("real", real);
    w.Field("list", list).Field("time", time, json::Zone::UTC()).FieldOmitEmpty("any", any);
    return std::move(w).Finish();
  }
};

// What the wire writes must always be JSON that reads back.
void MustReadBack(std::string_view written) {
  if (!json::Parse(written)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto envelope = utils::DecodeEnvelope(text); envelope && !envelope->Data.empty()) {
    MustReadBack(envelope->Data);
  }

  auto value = json::Parse(text);
  if (!value) return 0;
  Record record;
  record.Read(*value);
  MustReadBack(record.Write());
  if (value->is_object()) {
    for (const auto& [key, member] : value->items()) {
      Record inner;
      inner.Read(member);
      MustReadBack(inner.Write());
    }
  }
  MustReadBack(json::Write(*value));
  if (auto payload = json::ReencodePayload(*value)) MustReadBack(*payload);
  return 0;
}
