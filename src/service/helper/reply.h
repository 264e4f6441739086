#pragma once
// Reading the one member the binding requests want from the account server's payload.
#include <cstdint>
#include <string>
#include <string_view>

#include "infrastructure/base/error.h"

namespace talvex::service::helper {

namespace base = talvex::infrastructure::base;

// Reads the member key of the payload object (matched exactly, else ignoring letter case) into
// out. An empty payload (a success without data), null, or anything but an object is an error, and
// so is a member of the wrong type; an absent member leaves out untouched.
base::Status DecodeReplyMember(std::string_view payload, std::string_view key, std::string& out);
base::Status DecodeReplyMember(std::string_view payload, std::string_view key, bool& out);
base::Status DecodeReplyMember(std::string_view payload, std::string_view key, int32_t& out);

}  // namespace talvex::service::helper
