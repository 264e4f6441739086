#include "infrastructure/keyring/keyring.h"

#include <signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "support/bus.h"

namespace talvex::infrastructure::keyring {
namespace {

using test::TestBus;
using test::TestKeyring;
using test::WaitFor;

// What the secret service itself holds for one item, read back through libsecret.
struct StoredItem {
  std::map<std::string, std::string> attributes;
  std::string label;
  std::string secret;
  std::string path;
};

// True when err says that an item found by the search was deleted before it could be read.
// Depending on the moment, the keyring answers for a vanished item with its own error, or with the
// bus's "unknown method/object" for a path that no longer exists.
bool VanishedMeanwhile(const GError* err) {
  if (g_error_matches(err, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT) ||
      g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
      g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT)) {
    return true;
  }
  gchar* name = g_dbus_error_get_remote_error(err);
  bool vanished = name != nullptr && std::string(name) == "org.freedesktop.Secret.Error.NoSuchObject";
  g_free(name);
  return vanished;
}

std::vector<StoredItem> StoredItems(const std::string& service, const std::string& user) {
  GHashTable* query = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(query, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(query, const_cast<char*>("username"), const_cast<char*>(user.c_str()));
  GError* err = nullptr;
  GList* items = nullptr;
  // An item the code under test deletes while it is being read: search again.
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (err != nullptr) g_clear_error(&err);
    items = secret_service_search_sync(
        nullptr, nullptr, query,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &err);
    if (err == nullptr || !VanishedMeanwhile(err)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  g_hash_table_unref(query);
  if (err != nullptr) {
    ADD_FAILURE() << "search failed: " << g_quark_to_string(err->domain) << " " << err->code << " " << err->message;
    g_error_free(err);
    return {};
  }
  std::vector<StoredItem> out;
  for (GList* l = items; l != nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    StoredItem s;
    GHashTable* attrs = secret_item_get_attributes(item);
    GHashTableIter it;
    gpointer key = nullptr;
    gpointer value = nullptr;
    g_hash_table_iter_init(&it, attrs);
    while (g_hash_table_iter_next(&it, &key, &value)) {
      s.attributes[static_cast<const char*>(key)] = static_cast<const char*>(value);
    }
    g_hash_table_unref(attrs);
    gchar* label = secret_item_get_label(item);
    s.label = label;
    g_free(label);
    if (SecretValue* v = secret_item_get_secret(item)) {
      gsize n = 0;
      const gchar* data = secret_value_get(v, &n);
      s.secret.assign(data, n);
      secret_value_unref(v);
    }
    s.path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
    out.push_back(std::move(s));
  }
  g_list_free_full(items, g_object_unref);
  return out;
}

// The pid of the process that owns name on the bus.
pid_t OwnerPid(const TestBus& bus, const std::string& name) {
  auto r = test::Run({"dbus-send", "--bus=" + bus.address(), "--print-reply", "--dest=org.freedesktop.DBus",
                      "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:" + name});
  auto at = r.output.find("uint32 ");
  if (r.status != 0 || at == std::string::npos) {
    ADD_FAILURE() << "no pid for " << name << ": " << r.output;
    return -1;
  }
  return static_cast<pid_t>(std::stol(r.output.substr(at + 7)));
}

class KeyringTest : public ::testing::Test {
 protected:
  KeyringTest() {
    bus_.Export();
    keyring_ = std::make_unique<TestKeyring>(bus_);
  }

  TestBus bus_{TestBus::Kind::Session};
  std::unique_ptr<TestKeyring> keyring_;
};

TEST_F(KeyringTest, SetGetDeleteRoundTrip) {
  // A session record is JSON with non-ASCII text; secrets may also be empty or large.
  const std::vector<std::string> secrets = {
      R"({"meridid":"m-1","nickname":"小明 ✓","token":"t\"ok"})",
      "",
      std::string(20000, 'x'),
  };
  for (const auto& secret : secrets) {
    SCOPED_TRACE(secret.substr(0, 40));
    ASSERT_TRUE(Set("kvcloud_session", "talvexid-sync-daemon", secret));
    auto got = Get("kvcloud_session", "talvexid-sync-daemon");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, secret);
    ASSERT_TRUE(Delete("kvcloud_session", "talvexid-sync-daemon"));
    auto gone = Get("kvcloud_session", "talvexid-sync-daemon");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().Text(), kErrNotFound);
  }
}

TEST_F(KeyringTest, OverwriteReplacesTheOneItem) {
  ASSERT_TRUE(Set("svc", "user", "first"));
  ASSERT_TRUE(Set("svc", "user", "second"));
  auto got = Get("svc", "user");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "second");
  EXPECT_EQ(StoredItems("svc", "user").size(), 1u);
}

TEST_F(KeyringTest, EntriesAreKeyedByServiceAndUser) {
  ASSERT_TRUE(Set("svc", "alice", "a"));
  ASSERT_TRUE(Set("svc", "bob", "b"));
  ASSERT_TRUE(Set("other", "alice", "c"));
  EXPECT_EQ(Get("svc", "alice").value_or("?"), "a");
  EXPECT_EQ(Get("svc", "bob").value_or("?"), "b");
  EXPECT_EQ(Get("other", "alice").value_or("?"), "c");

  ASSERT_TRUE(Delete("svc", "alice"));
  EXPECT_FALSE(Get("svc", "alice"));
  EXPECT_EQ(Get("svc", "bob").value_or("?"), "b");
  EXPECT_EQ(Get("other", "alice").value_or("?"), "c");
}

TEST_F(KeyringTest, PreparedKeyringServesSeveralCallersAtOnce) {
  ASSERT_TRUE(Set("svc", "alice", "a"));
  ASSERT_TRUE(Set("svc", "bob", "b"));
  ASSERT_TRUE(Set("other", "alice", "c"));
  // Callers arrive while the background opening may still run: each waits for it and reads its
  // own entry only.
  Prepare();
  const std::vector<std::pair<std::string, std::string>> asked = {
      {"svc", "alice"}, {"svc", "bob"}, {"other", "alice"}, {"svc", "nobody"}};
  std::vector<base::Result<std::string>> got(asked.size(), base::Fail("not run"));
  std::vector<std::thread> callers;
  for (size_t i = 0; i < asked.size(); ++i) {
    callers.emplace_back([&, i] { got[i] = Get(asked[i].first, asked[i].second, std::chrono::seconds(10)); });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(got[0].value_or("?"), "a");
  EXPECT_EQ(got[1].value_or("?"), "b");
  EXPECT_EQ(got[2].value_or("?"), "c");
  ASSERT_FALSE(got[3]);
  EXPECT_TRUE(IsNotFound(got[3].error())) << got[3].error().Text();
}

TEST_F(KeyringTest, MissingEntryIsNotFoundForGetAndDelete) {
  auto got = Get("talvexid-sync-daemon-session", "talvexid-sync-daemon");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), kErrNotFound);
  EXPECT_TRUE(IsNotFound(got.error()));
  EXPECT_FALSE(IsTimeout(got.error()));

  auto deleted = Delete("talvexid-sync-daemon-session", "talvexid-sync-daemon");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().Text(), kErrNotFound);
  EXPECT_TRUE(IsNotFound(deleted.error()));

  // A second delete of an entry that existed is a miss as well.
  ASSERT_TRUE(Set("svc", "user", "v"));
  ASSERT_TRUE(Delete("svc", "user"));
  auto again = Delete("svc", "user");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), kErrNotFound);
}

TEST_F(KeyringTest, ItemCarriesExactlyTheTwoAttributesLabelAndContentType) {
  // The keyring answers every secret as "text/plain" whatever it was given, so the content type
  // is read off the item-creating call on the bus.
  test::TempDir dir;
  const auto calls = dir.path() / "calls.txt";
  test::ChildProcess monitor({{"dbus-monitor", "--address", bus_.address(), "type='method_call',member='CreateItem'"},
                              {},
                              {},
                              calls});
  ASSERT_TRUE(WaitFor([&] { return test::Slurp(calls).find("NameLost") != std::string::npos; }))
      << test::Slurp(calls);

  ASSERT_TRUE(Set("kvcloud_session", "talvexid-sync-daemon", "s3cret"));
  auto items = StoredItems("kvcloud_session", "talvexid-sync-daemon");
  ASSERT_EQ(items.size(), 1u);
  const auto& item = items[0];
  // gnome-keyring may add its generic "xdg:schema" to an item it reloads from disk; what we send is
  // checked on the item-creating call below.
  auto attributes = item.attributes;
  attributes.erase("xdg:schema");
  EXPECT_EQ(attributes, (std::map<std::string, std::string>{{"username", "talvexid-sync-daemon"},
                                                             {"service", "kvcloud_session"}}));
  EXPECT_EQ(item.label, "Password for 'talvexid-sync-daemon' on 'kvcloud_session'");
  EXPECT_EQ(item.secret, "s3cret");
  EXPECT_THAT(item.path, ::testing::StartsWith("/org/freedesktop/secrets/collection/login/"));

  ASSERT_TRUE(WaitFor([&] {
    auto text = test::Slurp(calls);
    auto call = text.find("member=CreateItem");
    return call != std::string::npos && text.find("text/plain; charset=utf8", call) != std::string::npos;
  })) << test::Slurp(calls);
  // The call carries exactly the two attributes: no schema of libsecret's own.
  EXPECT_EQ(test::Slurp(calls).find("xdg:schema"), std::string::npos) << test::Slurp(calls);
}

// Resumes a stopped process however the test ends.
struct Resume {
  pid_t pid;
  ~Resume() { ::kill(pid, SIGCONT); }
};

TEST_F(KeyringTest, UnansweringKeyringTimesOutAndLaterCallsWork) {
  ASSERT_TRUE(Set("warm", "user", "x"));  // the service proxy and its session exist
  const pid_t keyring_pid = OwnerPid(bus_, "org.freedesktop.secrets");
  ASSERT_GT(keyring_pid, 0);
  ASSERT_EQ(::kill(keyring_pid, SIGSTOP), 0);
  Resume resume{keyring_pid};

  // The inputs of a call that times out are gone before its worker gets its answer: the worker
  // must have kept its own copies.
  auto service = std::make_unique<std::string>("late-service");
  auto secret = std::make_unique<std::string>("late-secret");

  struct Case {
    const char* name;
    std::function<base::Status()> call;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {"Get", [] { return Get("warm", "user").map([](const std::string&) {}); }, kErrGetTimeout},
      {"Set", [&] { return Set(*service, "user", *secret); }, kErrSetTimeout},
      {"Delete", [] { return Delete("gone", "user"); }, kErrDeleteTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    auto result = c.call();
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), c.text);
    EXPECT_TRUE(IsTimeout(result.error()));
    EXPECT_LT(elapsed, std::chrono::seconds(3));
  }
  service->assign(service->size(), '#');
  secret->assign(secret->size(), '#');
  service.reset();
  secret.reset();

  ASSERT_EQ(::kill(keyring_pid, SIGCONT), 0);
  // The late Set lands on its own, with the values it was given.
  EXPECT_TRUE(WaitFor(
      [] {
        auto got = Get("late-service", "user");
        return got && *got == "late-secret";
      },
      std::chrono::seconds(30)));
  ASSERT_TRUE(Set("after", "user", "fresh"));
  EXPECT_EQ(Get("after", "user").value_or("?"), "fresh");
}

// A write that timed out is still in line when the entry is deleted: once the keyring answers
// again, the write lands first and the delete removes it, so no signed-out session comes back.
TEST_F(KeyringTest, DeleteAfterATimedOutWriteLeavesNoEntry) {
  ASSERT_TRUE(Set("warm", "user", "x"));
  ASSERT_TRUE(Set("entry", "user", "old"));
  const pid_t keyring_pid = OwnerPid(bus_, "org.freedesktop.secrets");
  ASSERT_GT(keyring_pid, 0);
  ASSERT_EQ(::kill(keyring_pid, SIGSTOP), 0);
  Resume resume{keyring_pid};

  auto written = Set("entry", "user", "late", std::chrono::milliseconds(200));
  ASSERT_FALSE(written);
  EXPECT_TRUE(IsTimeout(written.error()));
  // The delete is asked for while the keyring still does not answer, and while it answers again.
  auto deleted = Delete("entry", "user", std::chrono::milliseconds(200));
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(IsTimeout(deleted.error()));
  ASSERT_EQ(::kill(keyring_pid, SIGCONT), 0);

  // Both ran, in order: the entry is gone for good, and stays gone.
  ASSERT_TRUE(WaitFor([] { return StoredItems("entry", "user").empty(); }, std::chrono::seconds(30)));
  auto got = Get("entry", "user", std::chrono::seconds(10));
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsNotFound(got.error())) << got.error().Text();
  EXPECT_TRUE(StoredItems("entry", "user").empty());
  // Other entries were never held up by this one's line for longer than the keyring's pause.
  EXPECT_EQ(Get("warm", "user", std::chrono::seconds(10)).value_or("?"), "x");
}

// An item with the same attributes in another collection (here the in-memory "session" one) is
// neither read nor removed: entries live in the login collection only.
TEST_F(KeyringTest, ItemsOfOtherCollectionsAreNeitherReadNorDeleted) {
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>("elsewhere"));
  g_hash_table_insert(attrs, const_cast<char*>("username"), const_cast<char*>("user"));
  SecretValue* value = secret_value_new("not ours", -1, "text/plain");
  GError* err = nullptr;
  gboolean stored = secret_service_store_sync(nullptr, nullptr, attrs, SECRET_COLLECTION_SESSION, "other collection",
                                              value, nullptr, &err);
  secret_value_unref(value);
  g_hash_table_unref(attrs);
  ASSERT_TRUE(stored) << (err != nullptr ? err->message : "store failed");
  ASSERT_EQ(StoredItems("elsewhere", "user").size(), 1u);

  auto got = Get("elsewhere", "user");
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsNotFound(got.error())) << got.error().Text();
  auto deleted = Delete("elsewhere", "user");
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(IsNotFound(deleted.error())) << deleted.error().Text();
  EXPECT_EQ(StoredItems("elsewhere", "user").size(), 1u);

  // The login collection's entry of the same name is the one Set, Get and Delete see.
  ASSERT_TRUE(Set("elsewhere", "user", "ours"));
  EXPECT_EQ(Get("elsewhere", "user").value_or("?"), "ours");
  ASSERT_TRUE(Delete("elsewhere", "user"));
  ASSERT_EQ(StoredItems("elsewhere", "user").size(), 1u);
  EXPECT_EQ(StoredItems("elsewhere", "user")[0].secret, "not ours");
}

}  // namespace
}  // namespace talvex::infrastructure::keyring
