#pragma once
// The one masking helper for log lines. Everything that is logged and may carry a secret -- URLs,
// query strings, header maps, cookie headers, request and response bodies, maps, record dumps --
// goes through it first, so that tokens, session ids, passwords, access tokens, sign-in codes and
// module settings never reach a log.
//
// A value is secret when its name (a key, parameter, header, cookie or field name; compared in
// lower case with "-", "_" and "." removed) contains "token", "sessionid", "password", "passwd",
// "secret", "signature", "credential", "authorization", "autologinkey", "bindkey" or
// "privatekey", or is exactly "pwd" or "sid". "code" is secret too (sign-in and verification
// codes), except when the value is an integer (server and error codes stay readable).
// Empty values, null, true and false are left as they are (they tell whether a secret was there,
// not what it was). A secret value is replaced by "***"; quotes and brackets around it stay.
#include <map>
#include <string>
#include <string_view>

namespace talvex::infrastructure::log {

inline constexpr std::string_view kMasked = "***";

// True when a value under this name is masked (for "code": unless it is an integer).
bool IsSecretName(std::string_view name);

// Masks the secret values in free text. Recognises name/value pairs written as
//   JSON (any nesting, also JSON escaped inside a JSON string):  "token":"abc"   \"token\":\"abc\"
//   URL queries and cookie headers:                               ?token=abc&x=1  token=abc; sid=x
//   header lines and record dumps ("%+v"-like), Go-like maps:     Token: abc   {KVCloudToken:abc}
//                                                                 map[Token:[abc]]
// Values end at the closing quote or bracket, or (unquoted) at white space or one of & ; , ) ] }.
// An "Authorization" value runs to the end of the line (it holds blanks).
std::string Mask(std::string_view text);

// The same for a URL (an alias that reads well at the call site).
inline std::string MaskURL(std::string_view url) { return Mask(url); }

// One value under a known name: "***" when the name is secret (and the value not empty), else the
// value with Mask applied.
std::string MaskValue(std::string_view name, std::string_view value);

// A string map (headers, cookies, query parameters) as "map[Name:value Other:***]", keys in order.
std::string MaskMap(const std::map<std::string, std::string>& map);

// A whole value that must not be logged at all (module settings): "" when empty, else
// "***(<size> bytes)".
std::string MaskWhole(std::string_view value);

}  // namespace talvex::infrastructure::log
