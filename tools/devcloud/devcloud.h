#pragma once
// devcloud: one stateful stand-in for every vendor HTTPS service (account server, cloud API, sync
// server, open API), served over plain HTTP on the loopback interface.
//
// Embedded in a test:
//   devcloud::DevCloud cloud;            // starts at once on 127.0.0.1:<ephemeral port>
//   InstallServices(cloud);              // or only the routes the test needs
//   cloud.Route("GET", "/api/v0/refresh", [](const Request&) { return Reply::Envelope(...); });
//   cloud.InjectFault("GET", "/api/v0/refresh", Fault::Stall());
//   ... point the code under test at cloud.BaseURL() ...
//   for (const Request& r : cloud.Requests()) ...   // what the code actually sent
//
// Services with state (accounts, tokens, storage, ...) live in their own files: a class that keeps
// its state and registers its routes on a DevCloud in its constructor or an Install function.
// Every request is recorded before routing, so even stalled or dropped requests are in the log.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace talvex::tools::devcloud {

// Case-insensitive ordering for header names.
struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

// One request as the server received it.
struct Request {
  std::string method;
  std::string path;                                    // decoded path, without the query
  std::string target;                                  // the request target as sent (path?query)
  std::string raw_query;                               // the query as sent (after '?'), or ""
  std::multimap<std::string, std::string> query;       // decoded query parameters
  std::multimap<std::string, std::string, CaseLess> headers;
  std::multimap<std::string, std::string> cookies;      // from every Cookie header
  std::string body;
  std::vector<std::string> captures;                   // sub-matches of the route pattern
  int remote_port = 0;                                 // the client's port (same port = same connection)

  // First value or "" (has_* tell absence apart).
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  size_t HeaderCount(const std::string& name) const;
  std::string Query(const std::string& name) const;
  bool HasQuery(const std::string& name) const;
  std::string Cookie(const std::string& name) const;
  bool HasCookie(const std::string& name) const;
};

// What a route answers.
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;

  // 200 with an envelope {"result":true[,"data":data]}; data is JSON text, "" = no data.
  static Reply Success(const std::string& data_json = "");
  // 200 with {"result":false,"code":code,"msg":msg[,"data":data]}.
  static Reply Failure(int code, const std::string& msg, const std::string& data_json = "");
  // The given status with the given body.
  static Reply Status(int status, std::string body = "");
  // 200 with exactly this JSON text (plain JSON answers or hand-made envelopes).
  static Reply Json(std::string body, int status = 200);
};

using Handler = std::function<Reply(const Request&)>;

// A fault that replaces the route's answer.
struct Fault {
  enum class Kind {
    Status,     // answer with status (and body) instead of the route
    Garbage,    // 200 with a body that is not JSON
    Truncated,  // 200 announcing body.size() bytes, sending half of them, then closing
    Stall,      // accept and read the request, then send nothing until released or stopped
    Drop,       // close the connection without any answer
    Trickle,    // the route's answer, its body sent one byte per interval
  };
  Kind kind = Kind::Status;
  int status = 500;
  std::string body;
  std::chrono::milliseconds interval{0};

  static Fault WithStatus(int status, std::string body = "");
  static Fault Garbage(std::string body = "<html>this is not json</html>");
  static Fault Truncated(std::string body = R"({"result":true,"data":{"key":"value"}})");
  static Fault Stall();
  static Fault Drop();
  static Fault Trickle(std::chrono::milliseconds interval);
};

class DevCloud {
 public:
  // Starts serving on 127.0.0.1 with an ephemeral port (port 0) or the given one. Throws
  // std::runtime_error when the port cannot be bound.
  explicit DevCloud(int port = 0);
  ~DevCloud();  // releases stalls and stops the server
  DevCloud(const DevCloud&) = delete;
  DevCloud& operator=(const DevCloud&) = delete;

  // "http://127.0.0.1:PORT" (no trailing slash).
  std::string BaseURL() const;
  int Port() const { return port_; }

  // Registers a handler. method "" matches every method; pattern is an ECMAScript regular
  // expression matched against the whole decoded path; sub-matches land in Request::captures.
  // A later registration for the same method and pattern replaces the earlier one; among
  // different patterns the most recently registered match wins. Unrouted requests get 404.
  void Route(const std::string& method, const std::string& pattern, Handler handler);
  // Requests whose Host header (without its port) ends with host_suffix go to handler, whatever
  // their path (the emulated object stores address buckets by host name).
  void RouteHost(const std::string& host_suffix, Handler handler);
  // Shorthand: the exact path (regex characters escaped) answers reply every time.
  void Respond(const std::string& method, const std::string& path, Reply reply);
  static std::string Exact(const std::string& path);

  // Fault injection on a method and exact path (method "" = any). times = 0: until cleared;
  // otherwise for that many requests, after which the route answers again.
  void InjectFault(const std::string& method, const std::string& path, Fault fault, int times = 0);
  void ClearFaults();
  // Lets every stalled request go on to its normal answer.
  void ReleaseStalls();
  // Number of requests currently held by a stall.
  int Stalled() const;

  // The request log, oldest first.
  std::vector<Request> Requests() const;
  std::vector<Request> RequestsTo(const std::string& path) const;
  std::optional<Request> LastRequest() const;
  void ClearRequests();

  // Stops serving (idempotent); stalled requests are released and their connections dropped.
  void Stop();

 private:
  struct RouteEntry {
    std::string method;
    std::string pattern;
    std::regex re;
    Handler handler;
  };
  struct FaultEntry {
    std::string method;
    std::string path;
    Fault fault;
    int remaining;  // 0 = forever
  };

  void Serve(const httplib::Request& in, httplib::Response& out);
  bool TakeFault(const Request& req, Fault* out);
  Reply Dispatch(Request& req);
  // Waits until released or stopped; true when released.
  bool WaitStall();

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable stall_cv_;
  std::vector<RouteEntry> routes_;
  std::vector<std::pair<std::string, Handler>> host_routes_;
  std::vector<FaultEntry> faults_;
  std::vector<Request> log_;
  unsigned long stall_generation_ = 0;
  int stalled_ = 0;
  bool stopping_ = false;
};

}  // namespace talvex::tools::devcloud
