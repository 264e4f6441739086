#pragma once
// Small exported objects and a client connection shared by the bus tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "infrastructure/dbus_conn/export.h"
#include "support/bus.h"

namespace talvex::test {

namespace dc = infrastructure::dbus_conn;

// The small object the introspection fixture describes.
class SmallObject : public dc::DBusProxy {
 public:
  explicit SmallObject(std::string name = "com.talvex.test.Small") : name_(std::move(name)) {}
  ~SmallObject() override { Unexport(); }
  std::string GetDBusInterface() const override { return "com.talvex.test.Small"; }
  std::string GetDBusName() const override { return name_; }
  std::string GetDBusPath() const override { return "/com/talvex/test/Small"; }
  std::vector<dc::MethodSpec> MakeMethods() override {
    return {dc::Method("Echo", this, &SmallObject::Echo), dc::Method("Fail", this, &SmallObject::Fail),
            dc::Method("Who", this, &SmallObject::Who), dc::Method("Coded", this, &SmallObject::Coded)};
  }
  std::vector<dc::PropertySpec> MakePropSpec() override {
    return {dc::Prop("Name", name_prop), dc::Prop("Count", count), dc::Prop("Data", data)};
  }
  std::vector<dc::SignalDecl> MakeSignals() override { return {{"Changed", {{"", "av"}}}}; }

  dc::Reply<std::string> Echo(std::string s) { return s; }
  // Fails with the named form when the text is not empty; an empty text is success.
  dc::Reply<> Fail(std::string text) {
    if (text.empty()) return NewError("Fail", infrastructure::base::Status{});
    return NewError("Fail", infrastructure::base::Status(infrastructure::base::Fail(text)));
  }
  dc::Reply<std::string> Who(dc::Sender caller) { return caller.name; }
  dc::Reply<> Coded(std::string text) { return dc::CodedError(infrastructure::base::Error(text)); }

  dc::PropField<std::string> name_prop{"small"};
  dc::PropField<int64_t> count{7};
  dc::PropField<dc::VariantMap> data;

 private:
  std::string name_;
};

// A test with a private session bus exported to the process.
class BusTest : public ::testing::Test {
 protected:
  BusTest() : bus_(TestBus::Kind::Session) { bus_.Export(); }

  dc::Conn Shared() {
    auto c = dc::SessionBus();
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c ? *c : nullptr;
  }
  // Another peer on the bus (a client of the objects under test).
  dc::Conn Client() {
    auto c = dc::Connection::OpenPrivate(dc::Connection::Bus::Session);
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c ? *c : nullptr;
  }

  TestBus bus_;
};

}  // namespace talvex::test
