#pragma once
// Bus values as JSON, for the client's --json output and its monitor.
#include <nlohmann/json_fwd.hpp>

#include "infrastructure/dbus_conn/variant.h"

namespace talvex::cmd::ctl {

// Numbers stay numbers, strings and object paths become strings, arrays of bytes become a
// string when they are printable UTF-8 (a list of numbers otherwise), a{s...} becomes an object,
// other arrays and structures become lists; a "v" is replaced by its content.
nlohmann::ordered_json ToJson(const infrastructure::dbus_conn::Variant& v);

}  // namespace talvex::cmd::ctl
