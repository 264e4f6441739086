#include "devcloud/devcloud.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <strings.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace talvex::tools::devcloud {
namespace {

int PortOf(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  // Other address families, such as Unix sockets, give -1, which matches no real port.
  return -1;
}

// Shuts down the accepted sockets of this process whose local port is local_port and, when
// remote_port >= 0, whose peer port is remote_port. cpp-httplib does not hand its socket to
// handlers, so the connection is found by its addresses.
void ShutdownAccepted(int local_port, int remote_port) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  std::vector<int> fds;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    // The directory's own descriptor is left out because closedir closes it before the list is
    // walked.
    if (fd != dirfd(dir)) fds.push_back(fd);
  }
  closedir(dir);
  for (int fd : fds) {
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t len = sizeof(local);
    // Descriptors that are not sockets fail here, and the listening socket fails getpeername
    // below, so neither is touched.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    len = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    // A client in the same process has the server's port as its peer port, not its local one, so
    // its end is left alone.
    if (PortOf(local) != local_port) continue;
    if (remote_port >= 0 && PortOf(peer) != remote_port) continue;
    // shutdown wakes a worker blocked on the socket but keeps the descriptor open; cpp-httplib
    // still owns it and closes it itself.
    shutdown(fd, SHUT_RDWR);
  }
}

std::string Trim(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

void ParseCookies(const std::string& header, std::multimap<std::string, std::string>& out) {
  size_t pos = 0;
  // Stepping past the separator makes pos exceed the size after the last part, which ends the
  // loop. "a=1; b" gives ("a","1"), then ("b","").
  while (pos <= header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string part = Trim(std::string_view(header).substr(pos, end - pos));
    if (!part.empty()) {
      // Splitting at the first '=' keeps later ones in the value, as in Base64 padding.
      size_t eq = part.find('=');
      if (eq == std::string::npos) {
        out.emplace(part, "");
      } else {
        out.emplace(Trim(part.substr(0, eq)), Trim(part.substr(eq + 1)));
      }
    }
    pos = end + 1;
  }
}

// Headers cpp-httplib adds to the request itself; they were not sent by the client.
bool IsServerAddedHeader(const std::string& name) {
  return strcasecmp(name.c_str(), "REMOTE_ADDR") == 0 || strcasecmp(name.c_str(), "REMOTE_PORT") == 0 ||
         strcasecmp(name.c_str(), "LOCAL_ADDR") == 0 || strcasecmp(name.c_str(), "LOCAL_PORT") == 0;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one query component: '+' is a space, %XX a byte (kept as is when malformed).
std::string QueryUnescape(std::string_view s) {
  // Example: "a%2Bb+c" becomes "a+b c", while a cut-off "%2" at the end stays as it is.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The query parameters of the request target only (not of a form body).
void ParseQuery(std::string_view raw, std::multimap<std::string, std::string>& out) {
  // The split comes before the decoding, so an escaped separator stays inside its value:
  // "a=1%262&b" gives ("a","1&2") and ("b","").
  size_t pos = 0;
  while (pos <= raw.size()) {
    size_t end = raw.find('&', pos);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view part = raw.substr(pos, end - pos);
    if (!part.empty()) {
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        out.emplace(QueryUnescape(part), "");
      } else {
        out.emplace(QueryUnescape(part.substr(0, eq)), QueryUnescape(part.substr(eq + 1)));
      }
    }
    pos = end + 1;
  }
}

std::string RegexEscape(const std::string& s) {
  static const std::string special = R"(\^$.|?*+()[]{}/-)";
  std::string out;
  for (char c : s) {
    // Example: "/a.b" becomes "\/a\.b", so the dot matches just a dot.
    if (special.find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

bool CaseLess::operator()(const std::string& a, const std::string& b) const {
  // Names that differ only in case compare as equal keys, so "cookie" finds "Cookie" and both
  // count as repeats of one header.
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::string Request::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}
bool Request::HasHeader(const std::string& name) const { return headers.count(name) > 0; }
size_t Request::HeaderCount(const std::string& name) const { return headers.count(name); }
std::string Request::Query(const std::string& name) const {
  auto it = query.find(name);
  return it == query.end() ? "" : it->second;
}
bool Request::HasQuery(const std::string& name) const { return query.count(name) > 0; }
std::string Request::Cookie(const std::string& name) const {
  auto it = cookies.find(name);
  return it == cookies.end() ? "" : it->second;
}
bool Request::HasCookie(const std::string& name) const { return cookies.count(name) > 0; }

Reply Reply::Success(const std::string& data_json) {
  nlohmann::json env = {{"result", true}};
  // The text is parsed so that it nests as JSON rather than as a quoted string. Invalid text
  // throws, which Dispatch turns into a 500 when a handler is running.
  if (!data_json.empty()) env["data"] = nlohmann::json::parse(data_json);
  return Json(env.dump());
}

Reply Reply::Failure(int code, const std::string& msg, const std::string& data_json) {
  nlohmann::json env = {{"result", false}, {"code", code}, {"msg", msg}};
  if (!data_json.empty()) env["data"] = nlohmann::json::parse(data_json);
  return Json(env.dump());
}

Reply Reply::Status(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = "text/plain";
  return r;
}

Reply Reply::Json(std::string body, int status) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Fault Fault::WithStatus(int status, std::string body) {
  Fault f;
  f.kind = Kind::Status;
  f.status = status;
  f.body = std::move(body);
  return f;
}
Fault Fault::Garbage(std::string body) {
  Fault f;
  f.kind = Kind::Garbage;
  f.body = std::move(body);
  return f;
}
Fault Fault::Truncated(std::string body) {
  Fault f;
  f.kind = Kind::Truncated;
  f.body = std::move(body);
  return f;
}
Fault Fault::Stall() {
  Fault f;
  f.kind = Kind::Stall;
  return f;
}
Fault Fault::Drop() {
  Fault f;
  f.kind = Kind::Drop;
  return f;
}
Fault Fault::Trickle(std::chrono::milliseconds interval) {
  Fault f;
  f.kind = Kind::Trickle;
  f.interval = interval;
  return f;
}

// Binding happens before the thread starts, so port_ is known, and a failure is thrown, while the
// constructor still runs on the caller's thread.
DevCloud::DevCloud(int port) : server_(std::make_unique<httplib::Server>()) {
  // Pooled client connections each hold a worker while idle: give the server room.
  // cpp-httplib takes ownership of the queue it is given.
  server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
  server_->set_keep_alive_timeout(30);
  auto serve = [this](const httplib::Request& in, httplib::Response& out) { Serve(in, out); };
  // One pattern takes all paths, leaving the real routing to Dispatch; that is what allows routes
  // to change while the server is running.
  const std::string any = ".*";
  server_->Get(any, serve);
  server_->Post(any, serve);
  server_->Put(any, serve);
  server_->Patch(any, serve);
  server_->Delete(any, serve);
  server_->Options(any, serve);
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else if (server_->bind_to_port("127.0.0.1", port)) {
    port_ = port;
  } else {
    port_ = -1;
  }
  if (port_ <= 0) throw std::runtime_error("devcloud: cannot bind 127.0.0.1:" + std::to_string(port));
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only takes effect once the server runs: wait for it, so that Stop never misses it.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

DevCloud::~DevCloud() { Stop(); }

void DevCloud::Stop() {
  {
    // The flag is set under mu_ so that a waiter cannot check it and then miss the wake-up. The
    // lock is released before the join below, because workers need mu_ to finish their requests.
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  stall_cv_.notify_all();
  server_->stop();
  // Idle keep-alive connections would hold their workers until the keep-alive time-out.
  ShutdownAccepted(port_, -1);
  if (thread_.joinable()) thread_.join();
}

std::string DevCloud::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string DevCloud::Exact(const std::string& path) { return RegexEscape(path); }

void DevCloud::Route(const std::string& method, const std::string& pattern, Handler handler) {
  std::lock_guard lock(mu_);
  // The old entry is removed and the new one appended, not replaced in place, so registering again
  // also makes the route the most recent one in Dispatch's backward search.
  routes_.erase(std::remove_if(routes_.begin(), routes_.end(),
                               [&](const RouteEntry& r) { return r.method == method && r.pattern == pattern; }),
                routes_.end());
  routes_.push_back(RouteEntry{method, pattern, std::regex(pattern), std::move(handler)});
}

void DevCloud::RouteHost(const std::string& host_suffix, Handler handler) {
  std::lock_guard lock(mu_);
  host_routes_.emplace_back(host_suffix, std::move(handler));
}

void DevCloud::Respond(const std::string& method, const std::string& path, Reply reply) {
  Route(method, Exact(path), [reply](const Request&) { return reply; });
}

void DevCloud::InjectFault(const std::string& method, const std::string& path, Fault fault, int times) {
  std::lock_guard lock(mu_);
  faults_.push_back(FaultEntry{method, path, std::move(fault), times});
}

void DevCloud::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

void DevCloud::ReleaseStalls() {
  {
    std::lock_guard lock(mu_);
    // A counter, not a flag, marks the release: requests that stall afterwards remember the new
    // value and wait for the next release.
    ++stall_generation_;
  }
  stall_cv_.notify_all();
}

int DevCloud::Stalled() const {
  std::lock_guard lock(mu_);
  return stalled_;
}

std::vector<Request> DevCloud::Requests() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so the caller can read it while workers go on appending to the log.
  return log_;
}

std::vector<Request> DevCloud::RequestsTo(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<Request> out;
  for (const Request& r : log_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::optional<Request> DevCloud::LastRequest() const {
  std::lock_guard lock(mu_);
  if (log_.empty()) return std::nullopt;
  return log_.back();
}

void DevCloud::ClearRequests() {
  std::lock_guard lock(mu_);
  log_.clear();
}

bool DevCloud::TakeFault(const Request& req, Fault* out) {
  std::lock_guard lock(mu_);
  // The most recent injection wins.
  for (auto it = faults_.rbegin(); it != faults_.rend(); ++it) {
    if ((!it->method.empty() && it->method != req.method) || it->path != req.path) continue;
    *out = it->fault;
    // A count of 2 goes to 1 on the first match and to 0 on the second, which removes the entry;
    // one that starts at 0 skips this and stays. std::next(it).base() is the forward iterator to
    // the same element. The fault must be copied out before the erase, and the loop must not
    // continue after it.
    if (it->remaining > 0 && --it->remaining == 0) faults_.erase(std::next(it).base());
    return true;
  }
  return false;
}

bool DevCloud::WaitStall() {
  std::unique_lock lock(mu_);
  // The generation at entry is what the wait compares with: entering at 3, the request sleeps
  // until ReleaseStalls makes it 4 or Stop sets stopping_. The wait gives up mu_, so other
  // requests proceed meanwhile.
  unsigned long generation = stall_generation_;
  ++stalled_;
  stall_cv_.wait(lock, [&] { return stopping_ || stall_generation_ != generation; });
  --stalled_;
  // Stopping takes precedence when a release and a stop both happened before this worker woke.
  return !stopping_;
}

Reply DevCloud::Dispatch(Request& req) {
  // The handler is copied under the lock and called after it is released. Handlers such as the
  // control routes call Requests or Respond, which lock mu_ themselves and would deadlock
  // otherwise.
  Handler handler;
  {
    std::lock_guard lock(mu_);
    std::string host = req.Header("Host");
    // Cuts the port at the last colon: "b1.store.test:8080" becomes "b1.store.test", which a
    // suffix of "store.test" matches.
    host = host.substr(0, host.rfind(':') == std::string::npos ? host.size() : host.rfind(':'));
    for (const auto& [suffix, h] : host_routes_) {
      if (host.size() >= suffix.size() && strcasecmp(host.c_str() + host.size() - suffix.size(), suffix.c_str()) == 0) {
        // The loop runs on after a match, so the latest registered matching suffix wins.
        handler = h;
      }
    }
    // A host match skips this loop altogether, so such a handler sees no captures.
    for (auto it = routes_.rbegin(); !handler && it != routes_.rend(); ++it) {
      if (!it->method.empty() && it->method != req.method) continue;
      std::smatch m;
      if (!std::regex_match(req.path, m, it->re)) continue;
      // Index 0 of the match is the whole path and is skipped, so captures[0] is the pattern's
      // first group.
      for (size_t i = 1; i < m.size(); ++i) req.captures.push_back(m[i].str());
      handler = it->handler;
      break;
    }
  }
  if (!handler) return Reply::Status(404, "404 page not found");
  try {
    // An exception from a handler becomes a 500 carrying its text, so the test sees the cause
    // instead of a broken connection.
    return handler(req);
  } catch (const std::exception& e) {
    return Reply::Status(500, std::string("devcloud handler failed: ") + e.what());
  }
}

void DevCloud::Serve(const httplib::Request& in, httplib::Response& out) {
  Request req;
  req.method = in.method;
  req.path = in.path;
  req.target = in.target;
  if (auto q = in.target.find('?'); q != std::string::npos) req.raw_query = in.target.substr(q + 1);
  ParseQuery(req.raw_query, req.query);
  for (const auto& [k, v] : in.headers) {
    if (IsServerAddedHeader(k)) continue;
    req.headers.emplace(k, v);
    if (strcasecmp(k.c_str(), "Cookie") == 0) ParseCookies(v, req.cookies);
  }
  req.body = in.body;
  req.remote_port = in.remote_port;
  {
    std::lock_guard lock(mu_);
    // The logged copy is taken before Dispatch runs, so its captures are empty.
    log_.push_back(req);
  }

  Fault fault;
  // Faults are looked up before routing, so they also work on paths that have no route.
  bool faulted = TakeFault(req, &fault);
  if (faulted && fault.kind == Fault::Kind::Stall) {
    if (!WaitStall()) {
      ShutdownAccepted(in.local_port, in.remote_port);
      return;
    }
    // A released stall counts as no fault from here on, so the request falls through to Dispatch.
    faulted = false;
  }
  if (faulted && fault.kind == Fault::Kind::Drop) {
    ShutdownAccepted(in.local_port, in.remote_port);
    out.status = 500;  // never reaches the client
    return;
  }
  if (faulted && fault.kind == Fault::Kind::Status) {
    out.status = fault.status;
    out.set_content(fault.body, "text/plain");
    return;
  }
  if (faulted && fault.kind == Fault::Kind::Garbage) {
    out.status = 200;
    out.set_content(fault.body, "application/json");
    return;
  }
  if (faulted && fault.kind == Fault::Kind::Truncated) {
    out.status = 200;
    // The provider runs after Serve has returned, so the lambda shares ownership of the bytes.
    auto body = std::make_shared<std::string>(fault.body);
    out.set_content_provider(body->size(), "application/json",
                             [body](size_t offset, size_t, httplib::DataSink& sink) {
                               // A 10-byte body is announced as 10 bytes, but 5 are sent before
                               // the provider gives up.
                               if (offset == 0) sink.write(body->data(), body->size() / 2);
                               return false;  // closes the connection short of the announced length
                             });
    return;
  }

  Reply reply = Dispatch(req);
  out.status = reply.status;
  for (const auto& [k, v] : reply.headers) out.set_header(k, v);
  // Unlike the other faults, this one needs the route's reply first; its status and headers are
  // already set, and just the body is slowed.
  if (faulted && fault.kind == Fault::Kind::Trickle) {
    auto body = std::make_shared<std::string>(reply.body);
    auto interval = fault.interval;
    out.set_content_provider(body->size(), reply.content_type,
                             [this, body, interval](size_t offset, size_t, httplib::DataSink& sink) {
                               {
                                 std::unique_lock lock(mu_);
                                 // Waiting on the condition variable instead of sleeping lets Stop
                                 // end a slow answer at once. ReleaseStalls wakes it too, but the
                                 // predicate is still false, so the wait goes on.
                                 if (stall_cv_.wait_for(lock, interval, [&] { return stopping_; })) return false;
                               }
                               // cpp-httplib calls the provider again with the advanced offset
                               // until the announced length is reached, so 5 bytes at 20 ms take
                               // about 100 ms.
                               return sink.write(body->data() + offset, 1);
                             });
    return;
  }
  out.set_content(reply.body, reply.content_type);
}

}  // namespace talvex::tools::devcloud
