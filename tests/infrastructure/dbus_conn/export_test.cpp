/*
 * Checks objects exported on a message bus from the caller's side. A test hands an object to
 * SetupDBus, usually with the shared connection, then calls it, reads its properties or waits for
 * its signals through a connection from Client(), so a check covers the whole way over the bus and
 * back. SetupDBus has to succeed before the first call by name, and the signal tests subscribe
 * before they trigger anything, so that no signal passes unseen. Small proxy classes further down
 * supply handlers that nest calls, report their thread or answer late.
 */
#include <gtest/gtest.h>

#include <malloc.h>
#include <pthread.h>

#include <barrier>
#include <future>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers by these macros, Clang through __has_feature. The feature test sits
// in an #if of its own because a preprocessor without __has_feature could not parse it. With no
// sanitizer the macro stays undefined, which #if reads as 0.
#define TALVEX_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TALVEX_UNDER_SANITIZER 1
#endif
#endif
#if TALVEX_UNDER_SANITIZER
// The sanitizer runtimes keep their own heap: its count of live bytes.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "support/process.h"
#include "support/temp_dir.h"
#include "test_objects.h"

namespace talvex::test {
namespace {

using infrastructure::base::Error;
using namespace std::chrono_literals;

// An upper bound, not a delay: a reply or signal ends the wait at once. It also bounds the nested
// call made from inside a handler.
constexpr auto kTimeout = std::chrono::milliseconds(10000);

// Sets an environment variable for the scope, restoring the former state after.
class ScopedEnv {
 public:
  // The name is kept as a bare pointer, so it must outlive the object; a string literal does.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied before setenv runs, because changing the variable may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty means the variable did not exist. That differs from a variable set to an empty string:
  // the first is unset again at the end, the second is set back to "".
  std::optional<std::string> old_;
};

// Adds nothing to the fixture but a suite name; Shared(), Client() and bus_ come from BusTest.
class ExportTest : public BusTest {};

TEST_F(ExportTest, MethodsReceivePlainValuesAndTheCallerName) {
  SmallObject obj;
  ASSERT_TRUE(dc::SetupDBus(Shared(), obj).has_value());
  auto client = Client();
  auto echo = client->Call("com.talvex.test.Small", "/com/talvex/test/Small", "com.talvex.test.Small", "Echo",
                           {dc::MakeString("héllo")}, kTimeout);
  ASSERT_TRUE(echo.has_value()) << echo.error().Text();
  // In UTF-8 the é takes two bytes, so these five characters travel as six bytes; a length counted
  // in characters would cut the text.
  EXPECT_EQ(echo->at(0).Get<std::string>(), "héllo");
  auto who = client->Call("com.talvex.test.Small", "/com/talvex/test/Small", "com.talvex.test.Small", "Who", {}, kTimeout);
  ASSERT_TRUE(who.has_value()) << who.error().Text();
  // The handler has to learn the unique name of the connection that made this call, not the
  // well-known name that was called.
  EXPECT_EQ(who->at(0).Get<std::string>(), client->UniqueName());
  // A wrong argument type is refused before the handler.
  auto bad = client->Call("com.talvex.test.Small", "/com/talvex/test/Small", "com.talvex.test.Small", "Echo",
                          {dc::MakeInt32(1)}, kTimeout);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Find<dc::RemoteError>()->name, "org.freedesktop.DBus.Error.InvalidArgs");
}

TEST_F(ExportTest, IntrospectionMatchesTheFixture) {
  SmallObject obj;
  ASSERT_TRUE(dc::SetupDBus(Shared(), obj).has_value());
  auto r = Client()->Call("com.talvex.test.Small", "/com/talvex/test/Small", "org.freedesktop.DBus.Introspectable",
                          "Introspect", {}, kTimeout);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // The whole XML text is compared, so element order and whitespace count as well. Changing the
  // members of SmallObject means changing the fixture too.
  auto expected = Slurp(std::filesystem::path(TALVEX_SOURCE_DIR) / "tests/infrastructure/dbus_conn/fixtures/small_object.xml");
  // Ruled out first, so that a fixture without content is reported as such and not as a difference
  // in the XML.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(r->at(0).Get<std::string>(), expected);
}

TEST_F(ExportTest, PropertiesAreReadLiveAndRefuseSet) {
  SmallObject obj;
  ASSERT_TRUE(dc::SetupDBus(Shared(), obj).has_value());
  auto client = Client();
  auto props = [&](std::string_view method, std::vector<dc::Variant> args) {
    return client->Call("com.talvex.test.Small", "/com/talvex/test/Small", "org.freedesktop.DBus.Properties", method,
                        std::move(args), kTimeout);
  };
  // Stored after the export and without an announcement. A Get that answered from a copy taken at
  // setup would miss the 41.
  obj.count.Set(41);
  auto get = props("Get", {dc::MakeString("com.talvex.test.Small"), dc::MakeString("Count")});
  ASSERT_TRUE(get.has_value()) << get.error().Text();
  // The reply to Get is a variant that holds the value, so there are two steps: the first opens
  // the box, the second reads the integer.
  EXPECT_EQ(get->at(0).Get<dc::Variant>()->Get<int64_t>(), 41);

  auto all = props("GetAll", {dc::MakeString("com.talvex.test.Small")});
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  auto map = all->at(0).Get<dc::VariantMap>();
  ASSERT_TRUE(map.has_value());
  // The three are Name, Count and Data.
  EXPECT_EQ(map->size(), 3u);
  EXPECT_EQ(map->at("Name").Get<std::string>(), "small");

  // The third argument of Set has the type variant, hence the box. A bare string would be refused
  // for its signature and never reach the read-only check.
  auto set = props("Set", {dc::MakeString("com.talvex.test.Small"), dc::MakeString("Name"),
                           dc::Variant::Box(dc::MakeString("other"))});
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().Find<dc::RemoteError>()->name, "org.freedesktop.DBus.Error.PropertyReadOnly");
  // The refusal must also have left the stored value alone.
  EXPECT_EQ(obj.name_prop.Get(), "small");

  auto unknown = props("Get", {dc::MakeString("com.talvex.test.Small"), dc::MakeString("Nope")});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Find<dc::RemoteError>()->name, "org.freedesktop.DBus.Error.UnknownProperty");
}

// GetAll of the small object from one client; the map, or nothing after a failed test check.
std::optional<dc::VariantMap> SmallGetAll(const dc::Conn& client) {
  auto r = client->Call("com.talvex.test.Small", "/com/talvex/test/Small", "org.freedesktop.DBus.Properties", "GetAll",
                        {dc::MakeString("com.talvex.test.Small")}, kTimeout);
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  // The ASSERT macros return without a value and cannot be used in a function that returns one.
  // EXPECT records the failure, and this return keeps the line below from reading a result that is
  // not there.
  if (!r) return std::nullopt;
  return r->at(0).Get<dc::VariantMap>();
}

TEST_F(ExportTest, GetAllAfterAChangeShowsTheNewValueToEveryCaller) {
  SmallObject obj;
  ASSERT_TRUE(dc::SetupDBus(Shared(), obj).has_value());
  constexpr int kCallers = 4;
  std::vector<dc::Conn> clients;
  for (int i = 0; i < kCallers; ++i) clients.push_back(Client());
  // Every way a value changes: announced or stored silently, a plain value or a map.
  struct Change {
    const char* how;
    std::function<void()> apply;
    std::string property;
    dc::Variant expected;
  };
  // The changes run in this order on one object, and each moves its property away from the value
  // before: Count goes to 8 and then 9, Data to {k: v} and then back to empty. A step that
  // repeated the current value could not tell a fresh reply from an old one.
  const std::vector<Change> changes = {
      {"announced", [&] { obj.SetInt64Prop(obj.count, "Count", 8); }, "Count", dc::MakeInt64(8)},
      {"stored silently", [&] { obj.count.Set(9); }, "Count", dc::MakeInt64(9)},
      {"announced text", [&] { obj.SetStrProp(obj.name_prop, "Name", "renamed"); }, "Name", dc::MakeString("renamed")},
      {"map, silently", [&] { obj.data.Set({{"k", dc::MakeString("v")}}); }, "Data",
       dc::MakeVariantMap({{"k", dc::MakeString("v")}})},
      {"map, announced", [&] { obj.SetMapProp(obj.data, "Data", {}); }, "Data", dc::MakeVariantMap({})},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.how);
    // The reply before the change has been built and handed out.
    for (const auto& c : clients) ASSERT_TRUE(SmallGetAll(c).has_value());
    change.apply();
    // Lets the callers go together, so that their GetAll calls compete to be the first after the
    // change. The count must equal the number of threads started below; with fewer arrivals they
    // would wait forever.
    std::barrier start(kCallers);
    // Declared after the barrier on purpose: when a check leaves the loop early, the futures are
    // destroyed first, and a future from std::async waits for its thread, so no thread is left
    // using a dead barrier.
    std::vector<std::future<std::optional<dc::VariantMap>>> seen;
    for (const auto& c : clients) {
      seen.push_back(std::async(std::launch::async, [&start, c] {
        start.arrive_and_wait();
        return SmallGetAll(c);
      }));
    }
    for (auto& f : seen) {
      auto map = f.get();
      ASSERT_TRUE(map.has_value());
      ASSERT_EQ(map->size(), 3u);
      EXPECT_EQ(map->at(change.property), change.expected) << map->at(change.property).Print();
    }
  }
}

TEST_F(ExportTest, GetAllNeverShowsAValueOlderThanOneStoredBeforeTheCall) {
  SmallObject obj;
  ASSERT_TRUE(dc::SetupDBus(Shared(), obj).has_value());
  constexpr int kReaders = 3;
  constexpr int64_t kLast = 300;
  // Starts at 7, the count of a new SmallObject, so that a read before the first store has a valid
  // floor too.
  std::atomic<int64_t> stored{7};  // the newest value whose store has returned
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int64_t v = 8; v <= kLast; ++v) {
      // The property is set before the number is published, so the floor may lag behind the
      // property but never run ahead of it. The other way round, a reader could take 20 as its
      // floor while the property still held 19.
      obj.count.Set(v);
      stored.store(v);
      std::this_thread::yield();
    }
    writing.store(false);
  });
  std::vector<std::future<void>> readers;
  for (int i = 0; i < kReaders; ++i) {
    // The capture is evaluated here, on the test's own thread, so the connections are opened one
    // after another and only the calls run in parallel.
    readers.push_back(std::async(std::launch::async, [&, client = Client()] {
      for (bool more = true; more;) {
        // Read before the call, not after it. Once this is false every store has returned, so the
        // call that follows must show exactly 300. Tested after the call, a reply of 299 could be
        // followed by the writer finishing, and a correct read would fail.
        more = writing.load();  // one more call after the writer is done
        int64_t floor = stored.load();
        auto map = SmallGetAll(client);
        ASSERT_TRUE(map.has_value());
        auto count = map->at("Count").Get<int64_t>();
        ASSERT_TRUE(count.has_value());
        // Only a lower bound holds while the writer runs: with a floor of 50 the reply may well
        // say 53, because more values were stored in between.
        ASSERT_GE(*count, floor);
        if (!more) {
          EXPECT_EQ(*count, kLast);
        }
      }
    }));
  }
  writer.join();
  for (auto& r : readers) r.get();
}

// Subscribes a client to the object's property changes; returns the queue.
std::shared_ptr<dc::SignalQueue> WatchProps(const dc::Conn& client) {
  // The rule makes the bus route these broadcasts to this connection. It names no path or sender,
  // so the property changes of other objects would match too.
  EXPECT_TRUE(client->AddMatch("type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'")
                  .has_value());
  return client->Subscribe(10);
}

std::optional<dc::Message> NextPropChange(dc::SignalQueue& q) {
  // Other signals are skipped. The time limit starts anew with each message, so it bounds the
  // silence between messages and not the whole search.
  while (auto m = q.PopFor(kTimeout)) {
    if (m->member == "PropertiesChanged") return m;
  }
  return std::nullopt;
}

TEST_F(ExportTest, SettersAnnounceOnlyRealChanges) {
  SmallObject obj;
  ASSERT_TRUE(dc::SetupDBus(Shared(), obj).has_value());
  auto client = Client();
  auto q = WatchProps(client);
  // Set stores without announcing, so filling the map here puts no signal before the one the test
  // waits for.
  obj.data.Set({{"UserData", dc::MakeString("x")}, {"n", dc::MakeInt32(1)}});

  // Equal values send nothing: the first signal the client sees is the one of the real change.
  obj.SetStrProp(obj.name_prop, "Name", "small");
  // The same two pairs in the other order: maps are compared by content.
  obj.SetMapProp(obj.data, "Data", {{"n", dc::MakeInt32(1)}, {"UserData", dc::MakeString("x")}});
  obj.SetInt64Prop(obj.count, "Count", 7);
  obj.SetStrProp(obj.name_prop, "Name", "renamed");

  auto m = NextPropChange(*q);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->args.size(), 3u);
  EXPECT_EQ(m->path, "/com/talvex/test/Small");
  EXPECT_EQ(m->args[0].Get<std::string>(), "com.talvex.test.Small");
  auto changed = m->args[1].Get<dc::VariantMap>();
  ASSERT_TRUE(changed.has_value());
  // One entry shows that the equal values set before were not gathered up and sent along with the
  // real change.
  ASSERT_EQ(changed->size(), 1u);
  EXPECT_EQ(changed->at("Name").Get<std::string>(), "renamed");
  // The last argument lists properties that changed without their value being sent. It stays empty
  // because the new value is in the map.
  EXPECT_EQ(m->args[2].Get<std::vector<std::string>>(), std::vector<std::string>{});

  // A map that differs deep inside is a change.
  obj.SetMapProp(obj.data, "Data", {{"n", dc::MakeInt32(2)}, {"UserData", dc::MakeString("x")}});
  m = NextPropChange(*q);
  ASSERT_TRUE(m.has_value());
  // Opens the signal layer by layer: the map of changed properties, the Data map in it, then the
  // number under n.
  EXPECT_EQ(m->args[1].Get<dc::VariantMap>()->at("Data").Get<dc::VariantMap>()->at("n").Get<int32_t>(), 2);
}

TEST_F(ExportTest, SignalEmitSendsOneArrayOfVariants) {
  SmallObject obj;
  ASSERT_TRUE(dc::SetupDBus(Shared(), obj).has_value());
  auto client = Client();
  ASSERT_TRUE(client->AddMatch("type='signal',interface='com.talvex.test.Small'").has_value());
  auto q = client->Subscribe(10);
  ASSERT_TRUE(obj.SignalEmit("Changed", {dc::MakeString("a"), dc::MakeInt64(5)}).has_value());
  std::optional<dc::Message> m;
  // The loop ends either with the wanted signal in m or with m empty after a timeout, so the check
  // behind it tells the two apart.
  while ((m = q->PopFor(kTimeout)) && m->member != "Changed") {
  }
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->interface, "com.talvex.test.Small");
  ASSERT_EQ(m->args.size(), 1u);
  // The values do not travel as separate arguments but as one array of variants, so a string and
  // an integer fit in the same list. Each element therefore has to be unboxed before it is read.
  ASSERT_EQ(m->args[0].Signature(), "av");
  auto items = m->args[0].Children();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Unbox().Get<std::string>(), "a");
  EXPECT_EQ(items[1].Unbox().Get<int64_t>(), 5);
}

TEST_F(ExportTest, ErrorForms) {
  SmallObject obj;
  ASSERT_TRUE(dc::SetupDBus(Shared(), obj).has_value());
  auto client = Client();
  auto call = [&](std::string_view method, std::string arg) {
    return client->Call("com.talvex.test.Small", "/com/talvex/test/Small", "com.talvex.test.Small", method,
                        {dc::MakeString(arg)}, kTimeout);
  };
  // No error: an empty method return.
  auto ok = call("Fail", "");
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_TRUE(ok->empty());

  auto named = call("Fail", "disk full");
  ASSERT_FALSE(named.has_value());
  // The error name is made of the interface and the method, com.talvex.test.Small plus Fail, and
  // the message travels unchanged as the text.
  EXPECT_EQ(named.error().Find<dc::RemoteError>()->name, "com.talvex.test.Small.Fail");
  EXPECT_EQ(named.error().Text(), "disk full");

  auto coded = call("Coded", "x");
  ASSERT_FALSE(coded.has_value());
  // A coded error goes out under the general name; its number and message are carried as JSON in
  // the text, where the caller can read them back.
  EXPECT_EQ(coded.error().Find<dc::RemoteError>()->name, "org.freedesktop.DBus.Error.Failed");
  EXPECT_EQ(coded.error().Text(), R"({"code":7500,"msg":"x","data":null})");
}

TEST_F(ExportTest, NameOwnedByAnotherProcessFailsAndStartsNoMonitor) {
  TempDir dir;
  // A long-lived owner in another process: the probe program exporting its bus name.
  ChildProcess other({{DBUS_CONN_PROBE, "monitor"}, {}, {}, dir.path() / "other.out"});
  // Without this wait the object below could ask for the name before the child owns it, and the
  // setup would succeed.
  ASSERT_TRUE(WaitFor([&] { return bus_.HasOwner("com.talvex.test.Probe"); }, 10s));

  class SameName : public SmallObject {
   public:
    SameName() : SmallObject("com.talvex.test.Probe") {}
  } obj;
  auto conn = Shared();
  // The list holds the unique name of every connection, so one more connection would raise the
  // count by at least one. Both lists are taken over the same connection, which therefore counts
  // equally in both.
  auto names_before = conn->Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames");
  ASSERT_TRUE(names_before.has_value());
  auto st = dc::SetupDBus(conn, obj);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "name 'com.talvex.test.Probe' has exists");
  // A failed setup must not leave the object holding the connection.
  EXPECT_FALSE(obj.GetConn());
  // No monitor: no further connection appeared on the bus.
  auto names_after = conn->Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames");
  ASSERT_TRUE(names_after.has_value());
  EXPECT_EQ(names_before->at(0).Get<std::vector<std::string>>()->size(),
            names_after->at(0).Get<std::vector<std::string>>()->size());
}

// Outer calls Inner of another object of the same process over the shared connection, from its
// handler; all callers wait at a barrier in Inner, so the calls must also run at the same time.
class Nested : public dc::DBusProxy {
 public:
  // The number must match the calls that run at once. With fewer, Inner never returns and each
  // Outer ends in its time limit.
  explicit Nested(int parallel) : barrier_(parallel) {}
  // Done in this destructor and not left to the base class, because by then barrier_ and the
  // overrides of this class would be gone while a call could still come in.
  ~Nested() override { Unexport(); }
  std::string GetDBusInterface() const override { return "com.talvex.test.Nested"; }
  std::string GetDBusName() const override { return "com.talvex.test.Nested"; }
  std::string GetDBusPath() const override { return "/com/talvex/test/Nested"; }
  std::vector<dc::MethodSpec> MakeMethods() override {
    return {dc::Method("Outer", this, &Nested::Outer), dc::Method("Inner", this, &Nested::Inner)};
  }
  dc::Reply<int32_t> Outer(int32_t x) {
    // Blocks the handler's thread until Inner has answered over the same connection, so Inner has
    // to be served by another thread.
    auto r = GetConn()->Call(GetDBusName(), GetDBusPath(), GetDBusInterface(), "Inner", {dc::MakeInt32(x)}, kTimeout);
    if (!r) return NewError("Outer", r.error());
    // The added 1 shows that the answer came through Outer: for x = 3 Inner gives 6 and Outer 7.
    return *r->at(0).Get<int32_t>() + 1;
  }
  dc::Reply<int32_t> Inner(int32_t x) {
    // Nobody gets past this point until all expected calls are in here together. Calls served one
    // after another would stop at the first.
    barrier_.arrive_and_wait();
    return x * 2;
  }

 private:
  std::barrier<> barrier_;
};

TEST_F(ExportTest, HandlerCallingBackIntoTheSameProcessDoesNotDeadlock) {
  constexpr int kParallel = 4;
  Nested obj(kParallel);
  ASSERT_TRUE(dc::SetupDBus(Shared(), obj).has_value());
  std::vector<std::future<std::optional<int32_t>>> results;
  std::vector<dc::Conn> clients;
  for (int i = 0; i < kParallel; ++i) clients.push_back(Client());
  for (int i = 0; i < kParallel; ++i) {
    // The index is captured by value, since the loop variable moves on while the thread runs; the
    // clients are captured by reference and no longer change.
    results.push_back(std::async(std::launch::async, [&, i]() -> std::optional<int32_t> {
      auto r = clients[i]->Call("com.talvex.test.Nested", "/com/talvex/test/Nested", "com.talvex.test.Nested", "Outer",
                                {dc::MakeInt32(i)}, kTimeout);
      if (!r) {
        ADD_FAILURE() << r.error().Text();
        return std::nullopt;
      }
      return r->at(0).Get<int32_t>();
    }));
  }
  for (int i = 0; i < kParallel; ++i) EXPECT_EQ(results[i].get(), i * 2 + 1);
}

TEST_F(ExportTest, EverySignalConsumerOfTheSharedConnectionSeesEverySignal) {
  auto conn = Shared();
  // One consumer adds the rule; both receive what the connection gets.
  ASSERT_TRUE(conn->AddMatch("type='signal',interface='com.talvex.test.Small'").has_value());
  auto first = conn->Subscribe(10);
  auto second = conn->Subscribe(10);
  // Exported over the client's connection under a name of its own, so the signals reach the shared
  // connection from another sender.
  SmallObject obj("com.talvex.test.Small2");
  auto client = Client();
  ASSERT_TRUE(dc::SetupDBus(client, obj).has_value());
  ASSERT_TRUE(obj.SignalEmit("Changed", {dc::MakeBool(true)}).has_value());
  // Each queue is drained by itself: taking a signal from the first must not remove it from the
  // second.
  for (auto* q : {first.get(), second.get()}) {
    std::optional<dc::Message> m;
    while ((m = q->PopFor(kTimeout)) && m->member != "Changed") {
    }
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->sender, client->UniqueName());
  }
  // A closed queue is left out without disturbing the others.
  first->Close();
  ASSERT_TRUE(obj.SignalEmit("Changed", {dc::MakeBool(false)}).has_value());
  std::optional<dc::Message> m;
  while ((m = second->PopFor(kTimeout)) && m->member != "Changed") {
  }
  ASSERT_TRUE(m.has_value());
  // Looked at only after the second queue has received the signal, so an empty result does not
  // just mean that it is still on its way.
  EXPECT_FALSE(first->Pop().has_value());
}

TEST_F(ExportTest, CallerExecutable) {
  auto conn = Shared();
  // The connection asks about itself, so the expected path is that of this very process.
  auto exe = dc::GetDbusSender(conn->UniqueName(), conn);
  ASSERT_TRUE(exe.has_value()) << exe.error().Text();
  EXPECT_EQ(*exe, std::filesystem::read_symlink("/proc/self/exe").string());
  // A unique name that no connection holds has to give an error, not an empty path.
  EXPECT_FALSE(dc::GetDbusSender(":1.9999", conn).has_value());
  EXPECT_EQ(dc::GetDbusSender(conn->UniqueName(), nullptr).error().Text(), "input param error");
}

TEST_F(ExportTest, CallerExecutableIsTheRealOneUnderARootPrefix) {
  // The root prefix relocates the system's files; processes are the real ones.
  TempDir root;
  // The new directory has no proc entry, so a lookup that put the prefix before /proc would find
  // nothing. Declared after root, so the variable is restored before the directory goes away.
  ScopedEnv sysroot("TALVEX_SYSROOT", root.path().string());
  auto conn = Shared();
  auto client = Client();
  auto exe = dc::GetDbusSender(client->UniqueName(), conn);
  ASSERT_TRUE(exe.has_value()) << exe.error().Text();
  EXPECT_EQ(*exe, std::filesystem::read_symlink("/proc/self/exe").string());
}

std::string ThreadName() {
  // Linux limits a thread name to 16 bytes with its terminator, so this is ample. If the call
  // fails, the name stays empty.
  char name[32] = "";
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Tells on which thread its property and methods are served.
class Where : public dc::DBusProxy {
 public:
  ~Where() override { Unexport(); }
  std::string GetDBusInterface() const override { return "com.talvex.test.Where"; }
  std::string GetDBusName() const override { return "com.talvex.test.Where"; }
  std::string GetDBusPath() const override { return "/com/talvex/test/Where"; }
  std::vector<dc::MethodSpec> MakeMethods() override {
    auto here = []() -> dc::Reply<std::string> { return ThreadName(); };
    // Both methods share one handler, so a different thread name can only come from the way the
    // call is dispatched.
    return {dc::Method("Blocking", here), dc::Method("Quick", here).Dispatched(dc::Dispatch::Inline)};
  }
  std::vector<dc::PropertySpec> MakePropSpec() override {
    // The getter names the thread it runs on, which is the one that serves the property read.
    return {dc::PropertySpec{"Thread", "s", [] { return dc::MakeString(ThreadName()); }}};
  }
};

TEST_F(ExportTest, ReadsAndQuickMethodsAreAnsweredOnTheThreadThatReadTheCall) {
  Where obj;
  ASSERT_TRUE(dc::SetupDBus(Shared(), obj).has_value());
  auto client = Client();
  auto call = [&](std::string_view iface, std::string_view method, std::vector<dc::Variant> args = {}) {
    auto r = client->Call("com.talvex.test.Where", "/com/talvex/test/Where", iface, method, std::move(args), kTimeout);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    // After a failure, already recorded above, an empty variant lets the remaining checks go on.
    return r ? r->at(0) : dc::Variant();
  };
  const std::string io_thread = "gdbus";  // the bus library's I/O thread
  EXPECT_EQ(call("com.talvex.test.Where", "Quick").Get<std::string>(), io_thread);
  // Only the difference is checked, so the names of the worker threads are free to change.
  EXPECT_NE(call("com.talvex.test.Where", "Blocking").Get<std::string>(), io_thread);
  auto get = call("org.freedesktop.DBus.Properties", "Get",
                  {dc::MakeString("com.talvex.test.Where"), dc::MakeString("Thread")});
  EXPECT_EQ(get.Get<dc::Variant>()->Get<std::string>(), io_thread);
  auto all = call("org.freedesktop.DBus.Properties", "GetAll", {dc::MakeString("com.talvex.test.Where")});
  EXPECT_EQ(all.Get<dc::VariantMap>()->at("Thread").Get<std::string>(), io_thread);
  // A call whose arguments do not match is still refused by the library.
  auto bad = client->Call("com.talvex.test.Where", "/com/talvex/test/Where", "com.talvex.test.Where", "Quick",
                          {dc::MakeInt32(1)}, kTimeout);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Find<dc::RemoteError>()->name, "org.freedesktop.DBus.Error.InvalidArgs");
}

// Bytes the process has allocated and not freed.
size_t LiveHeapBytes() {
#if TALVEX_UNDER_SANITIZER
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 info = mallinfo2();
  // Large blocks, such as a reply of 256 KiB, may be mapped on their own outside the arenas. The
  // first number leaves those out, so both are added.
  return info.uordblks + info.hblkhd;
#endif
}

TEST_F(ExportTest, OutgoingCallsKeepNoReply) {
  SmallObject obj;
  ASSERT_TRUE(dc::SetupDBus(Shared(), obj).has_value());
  auto client = Client();
  const std::string big(256 * 1024, 'r');  // each reply kept would hold a quarter MiB
  auto echo = [&] {
    auto r = client->Call("com.talvex.test.Small", "/com/talvex/test/Small", "com.talvex.test.Small", "Echo",
                          {dc::MakeString(big)}, kTimeout);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    // An ASSERT in this lambda leaves only the lambda; the loops below carry on.
    ASSERT_EQ(r->at(0).Get<std::string>()->size(), big.size());
  };
  for (int i = 0; i < 20; ++i) echo();  // caches and pools settle first
  size_t before = LiveHeapBytes();
  constexpr int kCalls = 200;  // 50 MiB if every reply stayed
  for (int i = 0; i < kCalls; ++i) echo();
  size_t after = LiveHeapBytes();
  // The margin of 16 MiB equals 64 replies of 256 KiB: enough for ordinary noise, yet far below
  // the 50 MiB of 200 kept replies.
  EXPECT_LT(after, before + 16 * 1024 * 1024) << "before " << before << " after " << after;
}

// Answers after longer than the bus library's default reply limit (25 s).
class Late : public dc::DBusProxy {
 public:
  ~Late() override { Unexport(); }
  std::string GetDBusInterface() const override { return "com.talvex.test.Late"; }
  std::string GetDBusName() const override { return "com.talvex.test.Late"; }
  std::string GetDBusPath() const override { return "/com/talvex/test/Late"; }
  std::vector<dc::MethodSpec> MakeMethods() override {
    return {dc::Method("Answer", [](int32_t seconds) -> dc::Reply<std::string> {
      std::this_thread::sleep_for(std::chrono::seconds(seconds));  // the peer is slow, like a person
      return std::string("late");
    })};
  }
};

TEST_F(ExportTest, CallsWaitForALateAnswerWithoutAClientSideLimit) {
  Late obj;
  ASSERT_TRUE(dc::SetupDBus(Shared(), obj).has_value());
  auto client = Client();
  // The pack takes no or one time limit. With none, Call runs with its own default, which is what
  // the second half of the test is about.
  auto call = [&](int32_t seconds, auto... timeout) {
    return client->Call("com.talvex.test.Late", "/com/talvex/test/Late", "com.talvex.test.Late", "Answer",
                        {dc::MakeInt32(seconds)}, timeout...);
  };
  // A limit given by the caller still holds.
  auto bounded = call(2, std::chrono::milliseconds(200));
  ASSERT_FALSE(bounded.has_value());
  // Without one, an answer after 26 s arrives.
  auto late = call(26);
  ASSERT_TRUE(late.has_value()) << late.error().Text();
  EXPECT_EQ(late->at(0).Get<std::string>(), "late");
}

}  // namespace
}  // namespace talvex::test
