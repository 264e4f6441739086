#include "infrastructure/keyring/keyring.h"

#include <pthread.h>
#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

// The object-path calls (one round trip each, no proxy objects) are part of libsecret's
// advanced interface.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include "infrastructure/log/log.h"

namespace talvex::infrastructure::keyring {
namespace {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

constexpr const char* kContentType = "text/plain; charset=utf8";
constexpr const char* kAttrUser = "username";
constexpr const char* kAttrService = "service";

// Owners of the GLib / libsecret objects used below.
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GHashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct SecretValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct GFree {
  void operator()(gchar* p) const { g_free(p); }
};
struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using HashPtr = std::unique_ptr<GHashTable, GHashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;
using StrPtr = std::unique_ptr<gchar, GFree>;
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;

Error NotFound() { return Error::WithDetail(std::string(kErrNotFound), NotFoundDetail{}); }

Error FromGError(const ErrorPtr& err) {
  return Error(err->message != nullptr ? std::string(err->message) : std::string("keyring request failed"));
}

// The two attributes that identify an entry. The table borrows the strings: they must outlive it.
HashPtr Attributes(const std::string& service, const std::string& user) {
  HashPtr attrs(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attrs.get(), const_cast<char*>(kAttrUser), const_cast<char*>(user.c_str()));
  g_hash_table_insert(attrs.get(), const_cast<char*>(kAttrService), const_cast<char*>(service.c_str()));
  return attrs;
}

// The process's secret service with its transfer session. The first opening exchanges a session
// key; callers arriving meanwhile wait for it instead of opening a second one. libsecret keeps the
// object: later calls cost no round trip.
Result<ServicePtr> OpenService() {
  static std::mutex opening;
  std::lock_guard lock(opening);
  GError* raw = nullptr;
  ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
  ErrorPtr err(raw);
  if (err) return Fail(FromGError(err));
  if (!service) return Fail("keyring: no secret service");
  return service;
}

struct GStrvFree {
  void operator()(gchar** v) const { g_strfreev(v); }
};
using StrvPtr = std::unique_ptr<gchar*, GStrvFree>;

// The entry's items in the login collection (alias "default"), by object path: unlocked ones
// first. Items of other collections are never looked at: an item's path lies below the path of
// its collection. Without all, only the first item. With unlock, locked items are unlocked (the
// keyring may ask the person); an item that stays locked keeps its place and reads as missing.
struct LoginItems {
  ServicePtr service;
  std::vector<std::string> paths;
  std::vector<std::string> still_locked;  // those of paths the keyring kept locked

  bool Locked(const std::string& path) const {
    return std::find(still_locked.begin(), still_locked.end(), path) != still_locked.end();
  }
};

Result<LoginItems> FindInLogin(const std::string& service, const std::string& user, bool all, bool unlock) {
  auto opened = OpenService();
  if (!opened) return Fail(opened.error());
  LoginItems found{std::move(*opened), {}, {}};
  GError* raw = nullptr;
  StrPtr login(secret_service_read_alias_dbus_path_sync(found.service.get(), SECRET_COLLECTION_DEFAULT, nullptr, &raw));
  ErrorPtr err(raw);
  if (err) return Fail(FromGError(err));
  if (!login) return found;  // no login collection: no items
  const std::string prefix = std::string(login.get()) + "/";

  HashPtr attrs = Attributes(service, user);
  gchar** unlocked_raw = nullptr;
  gchar** locked_raw = nullptr;
  secret_service_search_for_dbus_paths_sync(found.service.get(), nullptr, attrs.get(), nullptr, &unlocked_raw,
                                            &locked_raw, &raw);
  StrvPtr unlocked(unlocked_raw), locked(locked_raw);
  err.reset(raw);
  if (err) return Fail(FromGError(err));
  std::vector<std::string> to_unlock;
  auto take = [&](gchar** paths, bool is_locked) {
    for (gchar** p = paths; p != nullptr && *p != nullptr; ++p) {
      if (!all && !found.paths.empty()) return;
      std::string_view path(*p);
      if (!path.starts_with(prefix)) continue;
      found.paths.emplace_back(path);
      if (is_locked) to_unlock.emplace_back(path);
    }
  };
  take(unlocked.get(), false);
  take(locked.get(), true);
  if (unlock && !to_unlock.empty()) {
    std::vector<const gchar*> paths;
    for (const auto& p : to_unlock) paths.push_back(p.c_str());
    paths.push_back(nullptr);
    gchar** done_raw = nullptr;
    secret_service_unlock_dbus_paths_sync(found.service.get(), paths.data(), nullptr, &done_raw, &raw);
    StrvPtr done(done_raw);
    err.reset(raw);
    if (err) return Fail(FromGError(err));
    for (const auto& path : to_unlock) {
      bool opened = false;
      for (gchar** p = done.get(); p != nullptr && *p != nullptr; ++p) opened = opened || path == *p;
      if (!opened) found.still_locked.push_back(path);
    }
  }
  return found;
}

Result<std::string> DoGet(const std::string& service, const std::string& user) {
  auto items = FindInLogin(service, user, /*all=*/false, /*unlock=*/true);
  if (!items) return Fail(items.error());
  // None, or still locked (the person declined to unlock): the secret cannot be read.
  if (items->paths.empty() || items->Locked(items->paths.front())) return Fail(NotFound());
  GError* raw = nullptr;
  ValuePtr value(
      secret_service_get_secret_for_dbus_path_sync(items->service.get(), items->paths.front().c_str(), nullptr, &raw));
  ErrorPtr err(raw);
  if (err) return Fail(FromGError(err));
  if (!value) return Fail(NotFound());
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  return std::string(data != nullptr ? data : "", data != nullptr ? length : 0);
}

Status DoSet(const std::string& service, const std::string& user, const std::string& secret) {
  HashPtr attrs = Attributes(service, user);
  StrPtr label(g_strdup_printf("Password for '%s' on '%s'", user.c_str(), service.c_str()));
  ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), kContentType));
  GError* raw = nullptr;
  gboolean ok = secret_service_store_sync(nullptr, nullptr, attrs.get(), SECRET_COLLECTION_DEFAULT, label.get(),
                                          value.get(), nullptr, &raw);
  ErrorPtr err(raw);
  if (err) return Fail(FromGError(err));
  if (!ok) return Fail("keyring store failed");
  return {};
}

Status DoDelete(const std::string& service, const std::string& user) {
  auto items = FindInLogin(service, user, /*all=*/true, /*unlock=*/true);
  if (!items) return Fail(items.error());
  if (items->paths.empty()) return Fail(NotFound());
  for (const auto& path : items->paths) {
    GError* raw = nullptr;
    secret_service_delete_item_dbus_path_sync(items->service.get(), path.c_str(), nullptr, &raw);
    ErrorPtr err(raw);
    if (err) return Fail(FromGError(err));
  }
  return {};
}

// GLib's type system can deadlock when two threads register and initialise the same GIO types for
// the first time at once: a keyring thread initialising the secret service's proxy class needs the
// bus connection type that the main thread may be registering for its own first connection. The
// types the keyring threads use are therefore made ready on the thread that starts them.
void ReadyTypesBeforeThreads() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_type_ensure(G_TYPE_DBUS_CONNECTION);
    g_type_class_unref(g_type_class_ref(SECRET_TYPE_SERVICE));
  });
}

// Where a worker leaves its result. Shared by the caller and the worker, so a worker that
// finishes after the caller gave up writes only into memory it co-owns.
template <class T>
struct Slot {
  std::mutex mu;
  std::condition_variable done;
  std::optional<T> result;
};

// The operations of one entry run one after another, in the order they were asked for, on the
// entry's own worker thread (started when the entry has work, ended when it has none). A caller
// that gives up waiting leaves its operation in line: what is asked later for the same entry runs
// after it, so a late write can never land after a later delete of the entry.
class EntryLines : public std::enable_shared_from_this<EntryLines> {
 public:
  using Key = std::pair<std::string, std::string>;  // service, user

  // Queues job on the entry's line; an error when no worker could be started for it.
  Status Post(const Key& key, std::function<void()> job) {
    std::lock_guard lock(mu_);
    Line& line = lines_[key];
    line.jobs.push_back(std::move(job));
    if (line.running) return {};
    ReadyTypesBeforeThreads();
    try {
      std::thread([self = shared_from_this(), key] { self->Drain(key); }).detach();
    } catch (const std::system_error& e) {
      line.jobs.pop_back();
      if (line.jobs.empty()) lines_.erase(key);
      TLOG_ERROR("keyring worker not started err={}", e.what());
      return Fail(std::string("keyring worker not started: ") + e.what());
    }
    line.running = true;
    return {};
  }

 private:
  struct Line {
    std::deque<std::function<void()>> jobs;
    bool running = false;
  };

  void Drain(const Key& key) {
    pthread_setname_np(pthread_self(), "keyring");
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lock(mu_);
        auto it = lines_.find(key);
        if (it->second.jobs.empty()) {
          lines_.erase(it);
          return;
        }
        job = std::move(it->second.jobs.front());
        it->second.jobs.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::map<Key, Line> lines_;
};

// Shared with every worker, so it outlives the workers still running when the process ends.
const std::shared_ptr<EntryLines>& Lines() {
  static const auto lines = std::make_shared<EntryLines>();
  return lines;
}

// Runs work (which owns everything it uses) in the entry's line and waits at most limit.
template <class T, class Work>
T RunLimited(const EntryLines::Key& key, Work work, std::chrono::milliseconds limit, std::string_view timeout_text) {
  auto slot = std::make_shared<Slot<T>>();
  {
    auto posted = Lines()->Post(key, [slot, work = std::move(work)]() mutable {
      std::optional<T> result;
      try {
        result.emplace(work());
      } catch (const std::exception& e) {
        result.emplace(Fail(std::string("keyring request failed: ") + e.what()));
      } catch (...) {
        result.emplace(Fail("keyring request failed"));
      }
      {
        std::lock_guard lock(slot->mu);
        slot->result = std::move(result);
      }
      slot->done.notify_all();
    });
    if (!posted) return Fail(posted.error());
  }
  std::unique_lock lock(slot->mu);
  if (!slot->done.wait_for(lock, limit, [&] { return slot->result.has_value(); })) {
    TLOG_ERROR("{}", timeout_text);
    return Fail(Error::WithDetail(std::string(timeout_text), TimeoutDetail{}));
  }
  return std::move(*slot->result);
}

}  // namespace

bool IsNotFound(const base::Error& err) { return err.Find<NotFoundDetail>() != nullptr; }

bool IsTimeout(const base::Error& err) { return err.Find<TimeoutDetail>() != nullptr; }

void Prepare() {
  ReadyTypesBeforeThreads();
  try {
    std::thread([] {
      pthread_setname_np(pthread_self(), "keyring");
      if (auto opened = OpenService(); !opened) TLOG_WARN("keyring not prepared err={}", opened.error().Text());
    }).detach();
  } catch (const std::system_error& e) {
    TLOG_WARN("keyring not prepared err={}", e.what());  // the first operation opens it
  }
}

Result<std::string> Get(std::string_view service, std::string_view user, std::chrono::milliseconds limit) {
  return RunLimited<Result<std::string>>(
      {std::string(service), std::string(user)},
      [service = std::string(service), user = std::string(user)] { return DoGet(service, user); }, limit,
      kErrGetTimeout);
}

Status Set(std::string_view service, std::string_view user, std::string_view secret,
           std::chrono::milliseconds limit) {
  return RunLimited<Status>(
      {std::string(service), std::string(user)},
      [service = std::string(service), user = std::string(user), secret = std::string(secret)]() mutable {
        Status status = DoSet(service, user, secret);
        ::explicit_bzero(secret.data(), secret.size());  // the worker's copy does not outlive its use
        return status;
      },
      limit, kErrSetTimeout);
}

Status Delete(std::string_view service, std::string_view user, std::chrono::milliseconds limit) {
  return RunLimited<Status>(
      {std::string(service), std::string(user)},
      [service = std::string(service), user = std::string(user)] { return DoDelete(service, user); }, limit,
      kErrDeleteTimeout);
}

}  // namespace talvex::infrastructure::keyring
