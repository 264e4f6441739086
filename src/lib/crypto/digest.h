#pragma once
// Lower-case hexadecimal text of bytes and digests, as the cloud services expect them.
#include <cstddef>
#include <string>
#include <string_view>

#include "infrastructure/base/error.h"

namespace talvex::lib::crypto {

// Two lower-case hexadecimal digits per byte.
std::string HexLower(const unsigned char* bytes, size_t n);

// The MD5 of bytes as 32 lower-case hexadecimal digits; "md5 digest failed" when libcrypto fails.
infrastructure::base::Result<std::string> Md5Hex(std::string_view bytes);

}  // namespace talvex::lib::crypto
