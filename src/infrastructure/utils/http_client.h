#pragma once
// The HTTP machinery under both request variants (the account-server HTTPCall here and the
// cloud-API HTTPCall of service/kvcloud/client): a process-wide client per variant on libcurl, and
// the pieces of request building they share (canonical header names, query merging, cookies).
//
// A client:
//   - loads libcurl at its first request (curl_lib.h): a program that makes none never maps it;
//     a missing library fails each request with "libcurl cannot be loaded: ...";
//   - reuses connections: finished transfers hand their easy handle (with its live connections)
//     back to a pool; DNS answers and TLS sessions are shared between handles;
//   - is safe for any number of concurrent requests;
//   - takes its proxy from the standard environment (http_proxy, https_proxy/HTTPS_PROXY,
//     all_proxy/ALL_PROXY, no_proxy/NO_PROXY);
//   - gives each TCP connection (with its TLS handshake) 5 seconds to be established;
//   - aborts a transfer when no byte has moved for the stall limit (60 seconds): a server that
//     accepts and never answers does not block its caller for ever, while a slow transfer that
//     keeps moving is not cut;
//   - optionally limits the whole exchange (connection to end of body); none by default;
//   - reads at most max_body bytes of a response body (4 MiB by default): a longer answer ends the
//     transfer with an error, never an unbounded buffer;
//   - verifies certificates; sends no user agent of its own; follows no redirects.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "infrastructure/base/error.h"

namespace talvex::infrastructure::utils {

class CurlPool;

using StringMap = std::map<std::string, std::string>;

inline constexpr std::size_t kDefaultMaxBody = 4u << 20;

struct HttpClientSettings {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::seconds stall_limit{60};        // no byte moved for this long: abort
  std::chrono::milliseconds total_timeout{0};  // whole exchange; 0 = no limit
  std::size_t max_body = kDefaultMaxBody;      // bytes of a response body read at most
};

// One request as it goes on the wire. Headers are sent as given (names already canonical); the
// client adds no Content-Type, Accept, Expect or User-Agent of its own.
struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool send_body = false;  // also for an empty body: "Content-Length: 0"
  // Read the body of every answer, not only of a 200 one (for callers that show a server's
  // error text); max_body still applies.
  bool read_any_body = false;
};

// What came back. transport_ok is false when the exchange failed (then error says why); a failure
// while reading the body of a complete response head leaves got_head true.
struct HttpResponse {
  bool transport_ok = false;
  bool got_head = false;    // status line and headers of the final response were read
  bool timed_out = false;   // the stall limit or the whole-request limit ended the transfer
  long status = 0;
  std::string body;         // only for status 200 (any status with read_any_body)
  std::string error;        // transport or read error text
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientSettings settings = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Settings apply to requests started afterwards.
  void SetTimeout(std::chrono::milliseconds whole_request);  // 0 = no limit
  void SetStallLimit(std::chrono::seconds stall_limit);
  void SetConnectTimeout(std::chrono::milliseconds connect_timeout);
  HttpClientSettings Settings() const;

  HttpResponse Do(const HttpRequest& request);

 private:
  std::once_flag pool_once_;  // the pool is made by the first request (libcurl is loaded then)
  std::unique_ptr<CurlPool> pool_;
  mutable std::mutex mu_;
  HttpClientSettings settings_;
};

// The account-server variant's process-wide client (also used by requests built by hand against
// the account server, and the one whose whole-request limit the system helper sets).
HttpClient& DefaultHttpClient();

// ---------------------------------------------------------------------------------------------------
// Request building shared by both variants.

// "x-talvexid-sessionid" -> "X-Talvexid-Sessionid": the first letter and every letter after a '-'
// in upper case, the rest in lower case. A name holding a byte that is not allowed in a header name
// (space, control, separators, non-ASCII) is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// True when name is a non-empty HTTP token, and when value holds no control byte other than tab.
bool ValidHeaderName(std::string_view name);
bool ValidHeaderValue(std::string_view value);

// The default text form of a query value: strings as they are, integers in decimal, other numbers
// in the shortest form that reads back (exponent form below 1e-4 and from 1e21 on: "1e-05",
// "1e+21"), true/false, null as "", arrays and objects as their compact JSON text.
std::string DefaultText(const nlohmann::json& value);

// Form escaping of a query component: letters, digits and "-_.~" unchanged, space as '+', every
// other byte as %XX (upper-case hex).
std::string QueryEscape(std::string_view text);

// Adds each entry of query (a JSON object; other values add nothing) to the URL's existing query
// parameters, then writes the query again: parameters sorted by name (values of one name in order),
// form escaped, joined by '&'. Malformed existing pairs are dropped. The fragment is kept. An empty
// resulting query leaves no '?'.
std::string MergeQuery(std::string_view url, const nlohmann::json& query);

// Cookies in the order given, as one "Cookie" header value: "a=1; b=2". Bytes not allowed in a
// cookie value are dropped and a value with a space or comma is quoted; CR and LF in a name become
// '-'.
std::string CookieHeader(const std::vector<std::pair<std::string, std::string>>& cookies);

// The parts of a request common to both variants, put together:
//   - body: the sorted-key wire JSON of body when given (send_body), else nothing;
//   - query: merged into the URL (MergeQuery) when given;
//   - Content-Type "application/json" when content_type_without_headers and no header map at all;
//   - every header under its canonical name; a header whose name equals one of cookie_headers
//     (ignoring case) is also sent as a cookie named exactly as in cookie_headers;
//   - the cookie map's entries as cookies; all cookies in one "Cookie" header (joined to a "Cookie"
//     entry of the header map, if any).
// Header names that are not tokens and values with control bytes are refused (an error). Entries for
// "Host", "Content-Length", "Transfer-Encoding", "Trailer" and "Connection" are left out: the client
// writes those itself.
base::Result<HttpRequest> BuildRequest(std::string_view method, std::string_view url, const StringMap* headers,
                                       const nlohmann::json* query, const nlohmann::json* body,
                                       const StringMap* cookies, bool content_type_without_headers,
                                       const std::vector<std::string_view>& cookie_headers);

// The response envelope of the account server and the cloud API.
struct ResponseSt {
  bool Result = false;
  std::int64_t Code = 0;
  std::string Message;
  // "data" re-encoded as the payload (keys sorted, numbers through a double); "" when absent or null.
  std::string Data;
};

// Decodes a body as the envelope: keys matched exactly, else ignoring case; unknown keys ignored;
// "err" not read. A body that is not JSON, not an object (null reads as an empty envelope) or has a
// field of the wrong type is an error.
base::Result<ResponseSt> DecodeEnvelope(std::string_view body);

// The path of a URL, without scheme, host, query and fragment ("/" when empty).
std::string URLPath(std::string_view url);

}  // namespace talvex::infrastructure::utils
