/*
 * Plays the sign-in service: Register stores where a client can be called back, and Authorize
 * looks that up and starts a thread which makes the call-back later. The thread waits the
 * configured delay, obtains a code if the answer is to sign in, calls the client's object and
 * records the outcome. The lists, options and connection are shared under mu_, which is released
 * during sleeps, code requests and bus calls. A client has to register before it authorizes.
 */
#include "devdesktop/sign_in_client.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

namespace talvex::tools::devdesktop {

CodeSource DevCloudCodes(std::string base_url, std::string uid) {
  // The returned function owns copies of both strings and creates a client per call, so several
  // call-back threads can run it at once. It blocks its caller; the time-outs below are in
  // seconds.
  return [base_url = std::move(base_url), uid = std::move(uid)](const AuthorizeCall& call) -> base::Result<std::string> {
    httplib::Client client(base_url);
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    nlohmann::json body = {{"uid", uid}, {"state", call.state}};
    auto res = client.Post("/devcloud/accounts/code", body.dump(), "application/json");
    if (!res) return base::Fail("devcloud unreachable: " + httplib::to_string(res.error()));
    if (res->status != 200) return base::Fail("devcloud answered " + std::to_string(res->status));
    auto reply = nlohmann::json::parse(res->body, nullptr, false);
    // The order matters: value() throws on anything but an object, so is_object comes first, and
    // each later test relies on the ones before it.
    if (!reply.is_object() || !reply.value("result", false) || !reply.contains("data") ||
        !reply["data"].is_object() || !reply["data"].contains("code") || !reply["data"]["code"].is_string()) {
      return base::Fail("devcloud gave no code: " + res->body);
    }
    return reply["data"]["code"].get<std::string>();
  };
}

SignInClient::SignInClient(Options options) : options_(std::move(options)) {}

// The object leaves the bus first so that no further Authorize adds a thread. The threads are then
// swapped out and joined without the lock, because CallBack needs mu_ to record its result and
// joining under it would deadlock.
SignInClient::~SignInClient() {
  Unexport();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

std::vector<dbus_conn::MethodSpec> SignInClient::MakeMethods() {
  return {dbus_conn::Method("Register", this, &SignInClient::Register),
          dbus_conn::Method("Authorize", this, &SignInClient::Authorize)};
}

base::Status SignInClient::Start(const dbus_conn::Conn& conn) {
  {
    // The connection is stored before the export, since an Authorize may arrive as soon as the
    // object is visible and its call-back thread reads conn_.
    std::lock_guard lock(mu_);
    conn_ = conn;
  }
  return dbus_conn::SetupDBus(conn, *this);
}

// Applies to later Authorize calls; a call-back already started keeps the answer it was given.
void SignInClient::SetAnswer(Answer answer) {
  std::lock_guard lock(mu_);
  options_.answer = answer;
}

void SignInClient::SetCodes(CodeSource codes) {
  std::lock_guard lock(mu_);
  options_.codes = std::move(codes);
}

dbus_conn::Reply<> SignInClient::Register(std::string client_id, std::string bus_name, std::string path,
                                          std::string interface) {
  if (client_id.empty() || bus_name.empty() || path.empty() || interface.empty()) {
    return dbus_conn::DBusError{std::string(kInterface) + ".Register", "client id and bus coordinates are required"};
  }
  std::lock_guard lock(mu_);
  // Registering the same client id again adds an entry and does not replace the old one; Authorize
  // resolves this by taking the last match.
  registers_.push_back({std::move(client_id), std::move(bus_name), std::move(path), std::move(interface)});
  cv_.notify_all();
  return {};
}

dbus_conn::Reply<> SignInClient::Authorize(std::string client_id, std::vector<std::string> scopes,
                                           std::string redirect, std::string state) {
  std::lock_guard lock(mu_);
  AuthorizeCall call{std::move(client_id), std::move(scopes), std::move(redirect), std::move(state)};
  // Recorded before the checks below, so calls that end in an error show up in Authorizes() as
  // well.
  authorizes_.push_back(call);
  cv_.notify_all();
  // The latest registration for the client id is the one called back.
  const RegisterCall* target = nullptr;
  // There is no early exit, so a later match overwrites an earlier one: with entries for a, b and
  // a again, the third is used for a.
  for (const auto& r : registers_) {
    if (r.client_id == call.client_id) target = &r;
  }
  if (target == nullptr) {
    return dbus_conn::DBusError{std::string(kInterface) + ".Authorize", "client id not registered: " + call.client_id};
  }
  if (options_.answer == Answer::Refuse) {
    return dbus_conn::DBusError{std::string(kInterface) + ".Authorize", "the sign-in page cannot be shown"};
  }
  if (options_.answer == Answer::Ignore) return {};
  // The thread gets copies of the registration, call, answer and code source, because registers_
  // may reallocate and the setters may change the options meanwhile. Authorize returns without
  // waiting for the call-back.
  threads_.emplace_back(&SignInClient::CallBack, this, *target, call, options_.answer, options_.codes);
  return {};
}

void SignInClient::CallBack(RegisterCall target, AuthorizeCall call, Answer answer, CodeSource codes) {
  dbus_conn::Conn conn;
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
    delay = options_.delay;
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);

  Callback done;
  // Starts as an error, so a missing connection is recorded as a failed call-back without a
  // separate branch.
  base::Result<std::vector<dbus_conn::Variant>> reply = base::Fail("no connection");
  if (answer == Answer::Cancel) {
    done.method = "OnCancel";
    if (conn) reply = conn->Call(target.bus_name, target.path, target.interface, "OnCancel", {});
  } else {
    done.method = "OnAuthorized";
    done.state = call.state;
    auto code = codes ? codes(call) : base::Result<std::string>(base::Fail("no code source configured"));
    if (!code) {
      // Without a code the client's object is not called at all; the record still says
      // OnAuthorized, with an empty code and this error.
      reply = base::Fail(code.error().Wrap("mint sign-in code"));
    } else {
      done.code = *code;
      if (conn) {
        reply = conn->Call(target.bus_name, target.path, target.interface, "OnAuthorized",
                           {dbus_conn::MakeString(*code), dbus_conn::MakeString(call.state)});
      }
    }
  }
  done.ok = reply.has_value();
  if (!reply) done.error = reply.error().Text();
  // Recorded once the outcome is known, so a waiter woken here sees the finished result.
  std::lock_guard lock(mu_);
  callbacks_.push_back(std::move(done));
  cv_.notify_all();
}

std::vector<RegisterCall> SignInClient::Registers() const {
  std::lock_guard lock(mu_);
  return registers_;
}

std::vector<AuthorizeCall> SignInClient::Authorizes() const {
  std::lock_guard lock(mu_);
  return authorizes_;
}

std::vector<Callback> SignInClient::Callbacks() const {
  std::lock_guard lock(mu_);
  return callbacks_;
}

// Failed call-backs count too, so check ok in the records. Register and Authorize signal the same
// cv_, hence the condition is tested again on each wake-up.
bool SignInClient::WaitCallbacks(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return callbacks_.size() >= n; });
}

}  // namespace talvex::tools::devdesktop
