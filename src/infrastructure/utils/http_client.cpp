/*
 * Sends HTTP requests through libcurl and does the text work on both sides of them. BuildRequest
 * merges query, headers and cookies into an HttpRequest; HttpClient::Do turns that into curl
 * options, blocks until the transfer ends and reports the outcome in an HttpResponse;
 * DecodeEnvelope parses a body into result, code, message and payload. During a transfer OnHeader
 * and OnBody share a Transfer on Do's stack, and OnBody relies on the status that OnHeader has
 * stored. Concurrent calls share the handle pool, built once, and the settings, which mu_ guards.
 */
#include "infrastructure/utils/http_client.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "infrastructure/base/json_wire.h"
#include "infrastructure/utils/curl_lib.h"

namespace talvex::infrastructure::utils {
namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // strchr also finds the terminating NUL of the list, so without the second test a zero byte
  // would pass as a token character.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// One transfer's state, reached from curl's callbacks.
struct Transfer {
  const CurlLib* curl = nullptr;
  CURL* handle = nullptr;
  HttpResponse* response = nullptr;
  bool head_done = false;
  // Tells a stop chosen by OnBody from a real write failure, since curl reports CURLE_WRITE_ERROR
  // for both.
  bool skipped_body = false;
  bool read_any_body = false;
  std::size_t max_body = kDefaultMaxBody;
  bool body_too_large = false;
};

// curl passes one complete header line per call, line ending included, so the end of a head
// arrives as a bare line break. Returning n reports the line as consumed; another count would
// abort the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    t->head_done = false;  // a new response head (after an interim 1xx one)
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    t->curl->easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
    // An interim head also ends in a blank line. Skipping it leaves status at 0 until the final
    // head, so 100 followed by 200 stores only 200.
    if (code >= 200) {
      t->head_done = true;
      t->response->status = code;
    }
  }
  return n;
}

// Returning 0 for a non-empty chunk makes curl end the transfer with CURLE_WRITE_ERROR; Do reads
// the two flags to learn which case it was.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->response->status != 200 && !t->read_any_body) {
    // Only a 200 answer's body is read (unless the caller asked for every body); stop here rather than wait for the rest.
    t->skipped_body = true;
    return 0;
  }
  // The subtraction cannot wrap, because the body never grows past max_body, whereas a sum could
  // overflow. With a limit of 10 and 8 bytes held, 2 more are taken and 3 are refused whole.
  if (n > t->max_body - t->response->body.size()) {
    // More than any answer of ours: stop reading rather than buffer it.
    t->body_too_large = true;
    return 0;
  }
  t->response->body.append(data, n);
  return n;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form unescaping; false on a malformed escape.
bool QueryUnescape(std::string_view in, std::string& out) {
  // After a false return, out may hold the part decoded so far and must not be used.
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must be present: "%4" has size 2 and is refused, while "%41" has size 3 and
      // gives 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= in.size()) return false;
      int hi = HexValue(in[i + 1]);
      int lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

// Writes the scientific form first because its exponent decides the final notation. Without a
// precision, to_chars gives the shortest digits that read back to the same double. 0.0001 has
// exponent -4 and stays "0.0001"; 0.00001 has -5 and becomes "1e-05".
std::string FormatFloat(double value) {
  // NaN is the one value unequal to itself. These three cases must leave early, as their text has
  // no exponent to parse below.
  if (value != value) return "NaN";
  if (value == std::numeric_limits<double>::infinity()) return "+Inf";
  if (value == -std::numeric_limits<double>::infinity()) return "-Inf";
  std::array<char, 64> buf{};
  auto sci = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  // A separate string, because to_chars writes no terminating NUL for atoi and buf is used again
  // for the fixed form.
  std::string s(buf.data(), sci.ptr);
  size_t e = s.find('e');
  int exp = std::atoi(s.c_str() + e + 1);
  if (exp < -4 || exp >= 21) {
    std::string mantissa = s.substr(0, e);
    std::string digits = std::to_string(exp < 0 ? -exp : exp);
    if (digits.size() < 2) digits.insert(0, "0");
    return mantissa + "e" + (exp < 0 ? "-" : "+") + digits;
  }
  // The exponent is at most 20 here, so no more than 21 digits precede the point and the buffer is
  // large enough.
  auto fix = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  return std::string(buf.data(), fix.ptr);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------


// The pool (and libcurl with it) comes with the first request.
HttpClient::HttpClient(HttpClientSettings settings) : settings_(settings) {}

// Defined here because the header only forward-declares CurlPool, and unique_ptr needs the
// complete type to delete it.
HttpClient::~HttpClient() = default;

void HttpClient::SetTimeout(std::chrono::milliseconds whole_request) {
  std::lock_guard lock(mu_);
  settings_.total_timeout = whole_request;
}

void HttpClient::SetStallLimit(std::chrono::seconds stall_limit) {
  std::lock_guard lock(mu_);
  settings_.stall_limit = stall_limit;
}

void HttpClient::SetConnectTimeout(std::chrono::milliseconds connect_timeout) {
  std::lock_guard lock(mu_);
  settings_.connect_timeout = connect_timeout;
}

HttpClientSettings HttpClient::Settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

// Blocks the calling thread until the exchange ends. Failures come back with transport_ok false
// and an error text, but a status such as 500 is a completed exchange, so callers must check
// status too.
HttpResponse HttpClient::Do(const HttpRequest& request) {
  HttpResponse response;
  // Works on a copy taken under the lock, so a setter called during the transfer neither races
  // with it nor changes it.
  const HttpClientSettings settings = Settings();
  auto lib = Curl();
  if (!lib) {
    response.error = lib.error().Text();
    return response;
  }
  const CurlLib& curl = **lib;
  // Concurrent first requests wait here until one of them has built the pool. It needs the loaded
  // library, hence the place after the check of lib.
  std::call_once(pool_once_, [&] { pool_ = std::make_unique<CurlPool>(curl); });
  CurlEasyPtr handle = pool_->Acquire();
  if (!handle) {
    response.error = "cannot create an HTTP transfer";
    return response;
  }
  CURL* h = handle.get();

  CurlSlistPtr headers = RequestHeaders(curl, request.headers);

  // Zeroed so that an empty text after a failure means curl gave no detail; easy_strerror then
  // supplies the message. curl writes into it during the transfer, so it must outlive
  // easy_perform.
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  Transfer transfer;
  transfer.curl = &curl;
  transfer.handle = h;
  transfer.response = &response;
  transfer.max_body = settings.max_body;
  transfer.read_any_body = request.read_any_body;

  curl.easy_setopt(h, CURLOPT_SHARE, pool_->share());
  // Keeps libcurl from using signals for its timeouts, which does not suit a process with several
  // threads.
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf.data());
  curl.easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // A proxy's answer to CONNECT is not the server's response head.
  curl.easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  // The transfer ends when its speed stays below 1 byte per second for this many seconds.
  if (settings.stall_limit.count() > 0) {
    curl.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.stall_limit.count()));
  }
  if (settings.total_timeout.count() > 0) {
    curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout.count()));
  }
  curl.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl.easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl.easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

  // The order settles conflicts: HEAD wins over send_body, so such a request goes out without its
  // body.
  if (request.method == "HEAD") {
    curl.easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.send_body) {
    // The explicit size lets a body hold NUL bytes; curl would otherwise measure it with strlen.
    // POSTFIELDS keeps the pointer without copying, so request.body must stay unchanged until
    // easy_perform returns. CUSTOMREQUEST then replaces the implied POST with the real method.
    curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl.easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    curl.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode rc = curl.easy_perform(h);
  response.got_head = transfer.head_done;
  // A body skipped on account of its status is no failure: a 404 with a body gives transport_ok
  // true, status 404 and an empty body.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && transfer.skipped_body)) {
    response.transport_ok = true;
  } else {
    response.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    if (transfer.body_too_large) {
      // Only this case drops the partial body; after other failures the bytes received so far stay
      // in it.
      response.body.clear();
      response.error = "response body larger than " + std::to_string(settings.max_body) + " bytes";
    } else {
      response.error = errbuf[0] != '\0' ? std::string(errbuf.data()) : std::string(curl.easy_strerror(rc));
    }
  }
  pool_->Release(std::move(handle));
  return response;
}

HttpClient& DefaultHttpClient() {
  // Never destroyed: requests may still be running on other threads while the process exits.
  static HttpClient& client = *new HttpClient();
  return client;
}

// ---------------------------------------------------------------------------------------------------

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return std::string(name);
  }
  std::string out(name);
  // True at the start and after each '-'. A digit clears it too, so "x-1AB" becomes "X-1ab".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

bool ValidHeaderName(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

bool ValidHeaderValue(std::string_view value) {
  // The empty value and bytes from 0x80 up pass. CR and LF fail, so a value cannot end its own
  // header line.
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

std::string DefaultText(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return value.get_ref<const std::string&>();
    case nlohmann::json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return FormatFloat(value.get<double>());
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return "";
    default:
      // The replace handler substitutes U+FFFD for invalid UTF-8, where the default one would
      // throw.
      return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

std::string QueryEscape(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '_' ||
        b == '.' || b == '~') {
      out += c;
    } else if (b == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 0xf];
    }
  }
  return out;
}

std::string MergeQuery(std::string_view url, const nlohmann::json& query) {
  std::string_view fragment;
  // The fragment is cut off before the search for '?', since a '?' after '#' belongs to the
  // fragment.
  if (size_t hash = url.find('#'); hash != std::string_view::npos) {
    fragment = url.substr(hash);
    url = url.substr(0, hash);
  }
  std::string_view raw;
  if (size_t q = url.find('?'); q != std::string_view::npos) {
    raw = url.substr(q + 1);
    url = url.substr(0, q);
  }
  // name -> values in the order they were added
  std::map<std::string, std::vector<std::string>> params;
  size_t pos = 0;
  while (pos <= raw.size()) {
    size_t end = raw.find('&', pos);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view pair = raw.substr(pos, end - pos);
    pos = end + 1;
    // A pair holding ';' is dropped whole, so "a=1;b=2" adds nothing. A name without '=' is kept
    // with an empty value and comes out as "a=".
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::string_view k = pair;
    std::string_view v;
    if (size_t eq = pair.find('='); eq != std::string_view::npos) {
      k = pair.substr(0, eq);
      v = pair.substr(eq + 1);
    }
    std::string key;
    std::string value;
    if (!QueryUnescape(k, key) || !QueryUnescape(v, value)) continue;
    params[key].push_back(value);
  }
  if (query.is_object()) {
    for (const auto& [k, v] : query.items()) params[k].push_back(DefaultText(v));
  }
  std::string encoded;
  for (const auto& [k, values] : params) {
    for (const auto& v : values) {
      if (!encoded.empty()) encoded += '&';
      encoded += QueryEscape(k);
      encoded += '=';
      encoded += QueryEscape(v);
    }
  }
  std::string out(url);
  if (!encoded.empty()) out += "?" + encoded;
  out += fragment;
  return out;
}

std::string CookieHeader(const std::vector<std::pair<std::string, std::string>>& cookies) {
  std::string out;
  for (const auto& [name, value] : cookies) {
    std::string n = name;
    std::replace(n.begin(), n.end(), '\r', '-');
    std::replace(n.begin(), n.end(), '\n', '-');
    std::string v;
    for (char c : value) {
      auto b = static_cast<unsigned char>(c);
      if (b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\') v += c;
    }
    // Quotes were dropped above, so the added pair cannot be closed early: the value a b;c loses
    // its semicolon and becomes "a bc", quotes included.
    if (v.find_first_of(" ,") != std::string::npos) v = "\"" + v + "\"";
    if (!out.empty()) out += "; ";
    out += n + "=" + v;
  }
  return out;
}

base::Result<HttpRequest> BuildRequest(std::string_view method, std::string_view url, const StringMap* headers,
                                       const nlohmann::json* query, const nlohmann::json* body,
                                       const StringMap* cookies, bool content_type_without_headers,
                                       const std::vector<std::string_view>& cookie_headers) {
  HttpRequest req;
  req.method = std::string(method);
  if (body != nullptr) {
    req.body = base::json::Write(*body);
    req.send_body = true;
  } else if (method == "POST" || method == "PUT" || method == "PATCH") {
    req.send_body = true;  // an empty body, announced as such
  }
  req.url = query != nullptr ? MergeQuery(url, *query) : std::string(url);

  // Names differing only in case collapse into one entry. StringMap iterates in byte order, upper
  // case first, so of "X-Id" and "x-id" the value of "x-id" is kept.
  std::map<std::string, std::string> canonical;
  std::vector<std::pair<std::string, std::string>> cookie_list;
  if (headers == nullptr && content_type_without_headers && method == "POST") {
    canonical["Content-Type"] = "application/json";
  }
  if (headers != nullptr) {
    for (const auto& [name, value] : *headers) {
      if (!ValidHeaderName(name)) return base::Fail("invalid header field name \"" + name + "\"");
      if (!ValidHeaderValue(value)) return base::Fail("invalid header field value for \"" + name + "\"");
      for (std::string_view cookie_name : cookie_headers) {
        if (EqualFold(name, cookie_name)) cookie_list.emplace_back(std::string(cookie_name), value);
      }
      std::string key = CanonicalHeaderKey(name);
      // The framing and host headers are the client's own: an entry of the map does not replace them.
      if (key == "Host" || key == "Content-Length" || key == "Transfer-Encoding" || key == "Trailer" ||
          key == "Connection") {
        continue;
      }
      canonical[key] = value;
    }
  }
  // These follow the cookies taken from headers. A name present in both places is sent twice, as
  // nothing merges them.
  if (cookies != nullptr) {
    for (const auto& [name, value] : *cookies) cookie_list.emplace_back(name, value);
  }
  if (!cookie_list.empty()) {
    std::string line = CookieHeader(cookie_list);
    auto it = canonical.find("Cookie");
    // An empty Cookie entry is overwritten, since joining to it would leave a leading "; ".
    if (it == canonical.end() || it->second.empty()) {
      canonical["Cookie"] = line;
    } else {
      it->second += "; " + line;
    }
  }
  req.headers.assign(canonical.begin(), canonical.end());
  return req;
}

base::Result<ResponseSt> DecodeEnvelope(std::string_view body) {
  auto parsed = base::json::Parse(body);
  if (!parsed) return tl::unexpected(parsed.error());
  const nlohmann::json& value = *parsed;
  ResponseSt env;
  // The defaults stand for null: Result false, Code 0 and empty texts, so callers see an
  // unsuccessful envelope, not a decoding error.
  if (value.is_null()) return env;
  if (!value.is_object()) {
    return base::Fail(std::string("cannot decode a JSON ") + value.type_name() + " as a response envelope");
  }
  nlohmann::json data;
  base::json::ObjectReader reader(value);
  reader.Read("result", env.Result).Read("code", env.Code).Read("msg", env.Message).Read("data", data);
  if (auto st = reader.Status(); !st) return tl::unexpected(st.error());
  // data stays null when the key is absent, so both cases leave Data empty.
  if (!data.is_null()) {
    auto payload = base::json::ReencodePayload(data);
    if (!payload) return tl::unexpected(payload.error());
    env.Data = std::move(*payload);
  }
  return env;
}

std::string URLPath(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    url = url.substr(scheme + 3);
    size_t slash = url.find('/');
    url = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  }
  return url.empty() ? "/" : std::string(url);
}

}  // namespace talvex::infrastructure::utils
