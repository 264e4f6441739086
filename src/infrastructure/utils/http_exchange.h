#pragma once
// Exchanges with object stores and other servers whose every answer matters: unlike HttpClient::Do,
// the body of any status is read (up to a limit), the response headers are kept, the request body
// can be streamed from a source of unknown length (chunked), and each exchange follows a
// cancellation context (its deadline and cancel flag).
//
// The process-wide StoreHttpClient() reuses connections between exchanges (pooled handles, shared
// DNS answers and TLS sessions), takes its proxy from the standard environment variables, gives a
// TCP connection 5 seconds to be established and aborts a transfer on which no byte moved for 60
// seconds; it verifies certificates, follows no redirects and sends no header of its own.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infrastructure/base/context.h"

namespace talvex::infrastructure::utils {

class CurlPool;

// Largest body read from an answer unless the request says otherwise.
inline constexpr size_t kMaxResponseBody = 16 * 1024 * 1024;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Hands the next bytes of a streamed request body: fills up to size bytes of buf and returns the
// count, 0 at the end of the body, or nullopt to abort the exchange (with error() telling why).
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual std::optional<size_t> Read(char* buf, size_t size) = 0;
  virtual std::string error() const = 0;
};

struct ExchangeRequest {
  std::string method;
  std::string url;
  HeaderList headers;              // sent as given, in this order
  std::string body;                // sent when send_body (also when empty: "Content-Length: 0")
  bool send_body = false;
  BodySource* body_source = nullptr;  // streamed body (chunked); wins over body
  size_t body_limit = kMaxResponseBody;
};

struct ExchangeResponse {
  bool transport_ok = false;  // false: error says why
  bool timed_out = false;     // the context's deadline or the stall limit ended it
  bool too_large = false;     // the body exceeded the request's limit (then transport_ok is false)
  long status = 0;
  HeaderList headers;         // of the final response, names as sent
  std::string body;
  std::string error;

  // First value of a header, names compared without regard to case; "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

class StoreClient {
 public:
  StoreClient();
  ~StoreClient();
  StoreClient(const StoreClient&) = delete;
  StoreClient& operator=(const StoreClient&) = delete;

  // Connection set-up limit and stall limit of later exchanges.
  void SetConnectTimeout(std::chrono::milliseconds timeout);
  void SetStallLimit(std::chrono::seconds limit);

  ExchangeResponse Exchange(const base::Context& ctx, const ExchangeRequest& request);

 private:
  std::once_flag pool_once_;  // the pool is made by the first exchange (libcurl is loaded then)
  std::unique_ptr<CurlPool> pool_;
  std::atomic<long> connect_timeout_ms_{5000};
  std::atomic<long> stall_limit_s_{60};
};

// The process-wide client of the object stores (never destroyed).
StoreClient& StoreHttpClient();

}  // namespace talvex::infrastructure::utils
