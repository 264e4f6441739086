/*
 * Answers Get and Set from a byte string in memory, while a test reads or replaces that string,
 * counts the calls or makes them fail. The bus handler and the test's methods both take mu_, which
 * guards the data, the counters, the failure flags and the hook. Each instance has its own
 * connection, so a caller needs BusName as well as Path to reach it.
 */
#pragma once
// A settings service as the desktop runs one per module: com.talvex.sync.Config Get and Set on its
// own connection to the session bus, holding the module's settings bytes.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "infrastructure/dbus_conn/connection.h"
#include "infrastructure/dbus_conn/variant.h"

namespace talvex::test {

namespace dc = infrastructure::dbus_conn;

class SettingsService {
 public:
  SettingsService(std::string module, std::string data) : module_(std::move(module)), data_(std::move(data)) {
    auto conn = dc::Connection::OpenPrivate(dc::Connection::Bus::Session);
    // The ASSERT macros return from the enclosing function in a way a constructor does not allow,
    // so the failure is only recorded. The object is then left without a connection, and BusName
    // gives an empty string.
    EXPECT_TRUE(conn.has_value());
    if (!conn) return;
    conn_ = *conn;
    dc::InterfaceDecl decl{"com.talvex.sync.Config",
                           {{"Get", {}, {{"data", "ay"}}}, {"Set", {{"data", "ay"}}, {}}},
                           {},
                           {}};
    auto reg = conn_->Register(Path(), decl, [this](const dc::MethodCall& call) -> dc::MethodReply {
      std::lock_guard lock(mu_);
      if (call.member == "Get") {
        // Counting comes before the refusal check, so Gets includes refused calls; Sets does the
        // same.
        ++gets_;
        // The hook runs with mu_ held, so it must not call this object's locking methods, such as
        // SetData or Gets. Another SettingsService has its own mutex and can be used.
        if (on_get_) on_get_();
        if (fail_get_) return tl::unexpected(dc::DBusError{"com.talvex.test.Failed", "get refused"});
        return std::vector<dc::Variant>{dc::MakeBytes(std::vector<uint8_t>(data_.begin(), data_.end()))};
      }
      ++sets_;
      // A refused Set returns before the assignment below, so the stored bytes stay as they were.
      if (fail_set_) return tl::unexpected(dc::DBusError{"com.talvex.test.Failed", "set refused"});
      auto bytes = dc::ReadBytes(call.args.at(0));
      data_.assign(bytes->begin(), bytes->end());
      return std::vector<dc::Variant>{};
    });
    EXPECT_TRUE(reg.has_value());
    if (reg) reg_ = std::move(*reg);
  }
  // The handler captures this, so the registration is dropped while the mutex and data it uses
  // still exist.
  ~SettingsService() { reg_.reset(); }

  std::string Path() const { return "/com/talvex/test/" + module_; }
  std::string BusName() const { return conn_ ? conn_->UniqueName() : ""; }
  const std::string& module() const { return module_; }

  std::string Data() const {
    std::lock_guard lock(mu_);
    return data_;
  }
  void SetData(std::string d) {
    std::lock_guard lock(mu_);
    data_ = std::move(d);
  }
  int Gets() const {
    std::lock_guard lock(mu_);
    return gets_;
  }
  int Sets() const {
    std::lock_guard lock(mu_);
    return sets_;
  }
  void FailSet(bool f) {
    std::lock_guard lock(mu_);
    fail_set_ = f;
  }
  // Runs fn inside each Get, before the answer (what happens elsewhere meanwhile).
  void OnGet(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    on_get_ = std::move(fn);
  }
  void FailGet(bool f) {
    std::lock_guard lock(mu_);
    fail_get_ = f;
  }

 private:
  std::string module_;
  mutable std::mutex mu_;
  std::string data_;
  int gets_ = 0;
  int sets_ = 0;
  bool fail_set_ = false;
  bool fail_get_ = false;
  std::function<void()> on_get_;
  dc::Conn conn_;
  std::unique_ptr<dc::Registration> reg_;
};

}  // namespace talvex::test
