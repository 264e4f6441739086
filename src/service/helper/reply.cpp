/*
 * Picks one member out of a JSON reply: the three public overloads share one template, which
 * parses the text, insists on an object and leaves the lookup and type check to json::ReadField.
 */
#include "service/helper/reply.h"

#include <nlohmann/json.hpp>

#include "infrastructure/base/json_wire.h"

namespace talvex::service::helper {

namespace json = talvex::infrastructure::base::json;

namespace {

template <class T>
base::Status Decode(std::string_view payload, std::string_view key, T& out) {
  if (payload.empty()) return base::Fail("unexpected end of JSON input");
  auto value = json::Parse(payload);
  if (!value) return base::Fail(value.error());
  // The text null is valid JSON, so it is refused here, as "cannot unmarshal null into the reply
  // record".
  if (!value->is_object()) {
    return base::Fail(std::string("cannot unmarshal ") + value->type_name() + " into the reply record");
  }
  return json::ReadField(*value, key, out);
}

}  // namespace

base::Status DecodeReplyMember(std::string_view payload, std::string_view key, std::string& out) {
  return Decode(payload, key, out);
}
base::Status DecodeReplyMember(std::string_view payload, std::string_view key, bool& out) {
  return Decode(payload, key, out);
}
base::Status DecodeReplyMember(std::string_view payload, std::string_view key, int32_t& out) {
  return Decode(payload, key, out);
}

}  // namespace talvex::service::helper
