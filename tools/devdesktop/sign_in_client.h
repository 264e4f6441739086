#pragma once
// devdesktop's sign-in client: a stand-in for the desktop's outside sign-in service
// com.talvex.talvexid.Client at /com/talvex/talvexid/Client on the session bus.
//
//   Register(s client_id, s bus_name, s path, s interface)
//   Authorize(s client_id, as scopes, s redirect, s state)
//
// After Authorize it "shows its sign-in page" and then, in the background, calls back the object
// registered for that client id: OnAuthorized(code, state) with a sign-in code minted for the
// configured account (devcloud accepts it at "/api/v0/login"), or OnCancel() when configured to
// cancel. Every call received and every call-back made is recorded, for tests.
//
//   SignInClient desktop({.answer = Answer::SignIn, .codes = DevCloudCodes(cloud.BaseURL(), "10001")});
//   desktop.Start(private_conn);     // exports it and takes the bus name
//   ... the daemon calls Register and Authorize, desktop calls OnAuthorized ...
//   desktop.WaitCallbacks(1);
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "infrastructure/base/error.h"
#include "infrastructure/dbus_conn/export.h"

namespace talvex::tools::devdesktop {

namespace base = infrastructure::base;
namespace dbus_conn = infrastructure::dbus_conn;

inline constexpr char kName[] = "com.talvex.talvexid.Client";
inline constexpr char kPath[] = "/com/talvex/talvexid/Client";
inline constexpr char kInterface[] = "com.talvex.talvexid.Client";

struct RegisterCall {
  std::string client_id;
  std::string bus_name;
  std::string path;
  std::string interface;
};

struct AuthorizeCall {
  std::string client_id;
  std::vector<std::string> scopes;
  std::string redirect;
  std::string state;
};

// A call-back made to a registered object.
struct Callback {
  std::string method;  // "OnAuthorized" or "OnCancel"
  std::string code;    // OnAuthorized only
  std::string state;   // OnAuthorized only
  bool ok = false;     // the call-back's reply was not an error
  std::string error;   // its error text otherwise
};

// What the user "does" on the sign-in page after Authorize.
enum class Answer {
  SignIn,  // OnAuthorized with a fresh code for the account
  Cancel,  // OnCancel
  Refuse,  // Authorize itself fails (the page cannot be shown); no call-back
  Ignore,  // nothing: the user never finishes
};

// Mints a sign-in code for an Authorize call.
using CodeSource = std::function<base::Result<std::string>(const AuthorizeCall&)>;

// Codes from devcloud's sign-in page endpoint (POST base_url + "/devcloud/accounts/code" with
// {"uid","state"}), for the account uid and the state of the Authorize call.
CodeSource DevCloudCodes(std::string base_url, std::string uid);

struct Options {
  Answer answer = Answer::SignIn;
  CodeSource codes;
  // Time "spent on the sign-in page" before the call-back.
  std::chrono::milliseconds delay{0};
};

class SignInClient : public dbus_conn::DBusProxy {
 public:
  explicit SignInClient(Options options);
  ~SignInClient() override;  // takes the object off the bus and waits for call-backs in flight

  std::string GetDBusInterface() const override { return kInterface; }
  std::string GetDBusName() const override { return kName; }
  std::string GetDBusPath() const override { return kPath; }
  std::vector<dbus_conn::MethodSpec> MakeMethods() override;

  // Exports the object on conn and takes the bus name; call-backs go out on conn as well.
  base::Status Start(const dbus_conn::Conn& conn);

  void SetAnswer(Answer answer);
  void SetCodes(CodeSource codes);

  dbus_conn::Reply<> Register(std::string client_id, std::string bus_name, std::string path, std::string interface);
  dbus_conn::Reply<> Authorize(std::string client_id, std::vector<std::string> scopes, std::string redirect,
                               std::string state);

  std::vector<RegisterCall> Registers() const;
  std::vector<AuthorizeCall> Authorizes() const;
  std::vector<Callback> Callbacks() const;
  // Waits until at least n call-backs were made; false on time-out.
  bool WaitCallbacks(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void CallBack(RegisterCall target, AuthorizeCall call, Answer answer, CodeSource codes);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Options options_;
  dbus_conn::Conn conn_;
  std::vector<RegisterCall> registers_;
  std::vector<AuthorizeCall> authorizes_;
  std::vector<Callback> callbacks_;
  std::vector<std::thread> threads_;
};

}  // namespace talvex::tools::devdesktop
