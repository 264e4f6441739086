/*
 * Runs a single HTTP exchange under a caller's context, with the request body taken from memory or
 * streamed from a source. StoreClient::Exchange refuses a finished context, borrows a pooled curl
 * handle, sets it up and blocks in easy_perform. Meanwhile the callbacks fill the ExchangeResponse
 * through a Transfer on its stack, and two of them watch the context so that its end stops the
 * transfer. Afterwards the flags they left decide which error text is reported. Bodies are kept
 * whatever the status, up to the request's body_limit.
 */
#include "infrastructure/utils/http_exchange.h"

#include "infrastructure/utils/curl_lib.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <mutex>

namespace talvex::infrastructure::utils {
namespace {

std::string_view TrimLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// One exchange's state, reached from curl's callbacks.
struct Transfer {
  const base::Context* ctx = nullptr;
  const ExchangeRequest* request = nullptr;
  ExchangeResponse* response = nullptr;
  // Set when the body source fails, so that Exchange reports the source's own error and not curl's
  // abort message.
  bool source_failed = false;
};

// Collects the fields in arrival order, repeated names included. The clear on a status line leaves
// only the last head's fields: those of a 100 are gone once the 200 begins.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    t->response->headers.clear();  // a new response head (after an interim one)
    return n;
  }
  line = TrimLine(line);
  size_t colon = line.find(':');
  // Leaves out the blank line that ends a head, and a line with an empty name.
  if (colon != std::string_view::npos && colon > 0) {
    t->response->headers.emplace_back(std::string(line.substr(0, colon)),
                                      std::string(TrimLine(line.substr(colon + 1))));
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // A chunk that would pass the limit is refused whole: with a limit of 10 and 8 bytes held, 3
  // more set too_large and the body stays at 8.
  if (t->response->body.size() + n > t->request->body_limit) {
    t->response->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  t->response->body.append(data, n);
  return n;
}

// Supplies the next piece of a streamed body. The count returned is what curl sends, and 0 ends
// the upload. A finished context is noticed before more is taken from the source.
size_t OnRead(char* buf, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ctx->Done()) return CURL_READFUNC_ABORT;
  auto got = t->request->body_source->Read(buf, size * count);
  if (!got) {
    t->source_failed = true;
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

// curl also calls this while no data moves, so a cancelled context ends an idle transfer too. A
// non-zero result aborts it.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

// "host:port:127.0.0.1" for a URL whose host lies under ".localhost" (loopback names, RFC 6761,
// which this curl does not resolve by itself); "" otherwise.
std::string LoopbackResolve(std::string_view url) {
  size_t p = url.find("://");
  if (p == std::string_view::npos) return "";
  std::string_view scheme = url.substr(0, p);
  std::string_view rest = url.substr(p + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // User info and bracketed IPv6 hosts would break the simple split at the last ':', so they get
  // no entry.
  if (rest.find('@') != std::string_view::npos || rest.find('[') != std::string_view::npos) return "";
  std::string_view host = rest;
  std::string port = scheme == "https" ? "443" : "80";
  if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = std::string(rest.substr(colon + 1));
  }
  std::string lower(host);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  constexpr std::string_view kSuffix = ".localhost";
  if (lower.size() <= kSuffix.size() || lower.compare(lower.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
    return "";
  }
  return lower + ":" + port + ":127.0.0.1";
}

}  // namespace

// Gives the first match, ignoring case. An empty result can mean an absent or an empty header;
// HasHeader tells them apart.
std::string ExchangeResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool ExchangeResponse::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& kv) { return EqualFold(kv.first, name); });
}


// The pool (and libcurl with it) comes with the first exchange.
StoreClient::StoreClient() = default;

StoreClient::~StoreClient() = default;

void StoreClient::SetConnectTimeout(std::chrono::milliseconds timeout) {
  connect_timeout_ms_ = static_cast<long>(timeout.count());
}

void StoreClient::SetStallLimit(std::chrono::seconds limit) { stall_limit_s_ = static_cast<long>(limit.count()); }

// Blocks until the exchange ends, and ctx and request must stay valid that long because the
// callbacks use them. transport_ok true says nothing about the status, so a 404 also sets it.
ExchangeResponse StoreClient::Exchange(const base::Context& ctx, const ExchangeRequest& request) {
  ExchangeResponse response;
  if (ctx.Done()) {
    response.timed_out = ctx.Expired();
    response.error = ctx.Reason();
    return response;
  }
  auto lib = Curl();
  if (!lib) {
    response.error = lib.error().Text();
    return response;
  }
  const CurlLib& curl = **lib;
  std::call_once(pool_once_, [&] { pool_ = std::make_unique<CurlPool>(curl); });
  CurlEasyPtr handle = pool_->Acquire();
  if (!handle) {
    response.error = "cannot create an HTTP transfer";
    return response;
  }
  CURL* h = handle.get();

  // A CR or LF would split the line into a further header, and a ':' in the name would shift where
  // the value starts. The handle is already borrowed, so this early return has to give it back.
  for (const auto& [name, value] : request.headers) {
    if (name.find_first_of(":\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      response.error = "invalid header " + name;
      pool_->Release(std::move(handle));
      return response;
    }
  }
  CurlSlistPtr headers = RequestHeaders(curl, request.headers);

  std::array<char, CURL_ERROR_SIZE> errbuf{};
  Transfer transfer;
  transfer.ctx = &ctx;
  transfer.request = &request;
  transfer.response = &response;

  curl.easy_setopt(h, CURLOPT_SHARE, pool_->share());
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf.data());
  curl.easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl.easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms_.load());
  if (long stall = stall_limit_s_.load(); stall > 0) {
    curl.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall);
  }
  if (auto left = ctx.Remaining()) {
    long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(*left).count());
    // 0 would mean no limit to curl, so less than a millisecond left is rounded up to 1.
    curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max(ms, 1L));
  }
  // curl does not copy this list, so it is declared at function level to live through
  // easy_perform. The entry only fixes the address; the Host header and TLS name still come from
  // the URL.
  CurlSlistPtr resolve(nullptr, CurlSlistDeleter{&curl});
  if (std::string entry = LoopbackResolve(request.url); !entry.empty()) {
    resolve.reset(curl.slist_append(nullptr, entry.c_str()));
    curl.easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
  }
  // Progress callbacks are off by default; without this OnProgress would not run.
  curl.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl.easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl.easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl.easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

  // The first match wins: HEAD sends no body, and a body_source takes precedence over
  // request.body.
  if (request.method == "HEAD") {
    curl.easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.body_source != nullptr) {
    curl.easy_setopt(h, CURLOPT_UPLOAD, 1L);  // length unknown: chunked
    curl.easy_setopt(h, CURLOPT_READFUNCTION, &OnRead);
    curl.easy_setopt(h, CURLOPT_READDATA, &transfer);
    // UPLOAD implies PUT, so the real method is set after it.
    curl.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.send_body) {
    curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl.easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    curl.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode rc = curl.easy_perform(h);
  // Read before the handle goes back to the pool, and after failures too; it is 0 when no response
  // arrived.
  curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  if (rc == CURLE_OK) {
    response.transport_ok = true;
  } else if (response.too_large) {
    response.error = "response body larger than " + std::to_string(request.body_limit) + " bytes";
  } else if (transfer.source_failed) {
    response.error = request.body_source->error();
  } else if (ctx.Done()) {
    response.timed_out = ctx.Expired();
    response.error = ctx.Reason();
  } else {
    // The limit given to curl is cut to whole milliseconds, so it can fire just before the context
    // expires; this still marks a timeout. The stall limit ends here as well.
    response.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    response.error = errbuf[0] != '\0' ? std::string(errbuf.data()) : std::string(curl.easy_strerror(rc));
  }
  pool_->Release(std::move(handle));
  return response;
}

StoreClient& StoreHttpClient() {
  // Never destroyed: exchanges may still run on other threads while the process exits.
  static StoreClient& client = *new StoreClient();
  return client;
}

}  // namespace talvex::infrastructure::utils
