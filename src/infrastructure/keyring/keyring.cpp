#include "infrastructure/keyring/keyring.h"

#include <pthread.h>
#include <string.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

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
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using HashPtr = std::unique_ptr<GHashTable, GHashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;
using StrPtr = std::unique_ptr<gchar, GFree>;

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

Result<std::string> DoGet(const std::string& service, const std::string& user) {
  HashPtr attrs = Attributes(service, user);
  GError* raw = nullptr;
  ValuePtr value(secret_service_lookup_sync(nullptr, nullptr, attrs.get(), nullptr, &raw));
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
  HashPtr attrs = Attributes(service, user);
  GError* raw = nullptr;
  gboolean deleted = secret_service_clear_sync(nullptr, nullptr, attrs.get(), nullptr, &raw);
  ErrorPtr err(raw);
  if (err) return Fail(FromGError(err));
  if (!deleted) return Fail(NotFound());
  return {};
}

// Where a worker leaves its result. Shared by the caller and the worker, so a worker that
// finishes after the caller gave up writes only into memory it co-owns.
template <class T>
struct Slot {
  std::mutex mu;
  std::condition_variable done;
  std::optional<T> result;
};

// Runs work (which owns everything it uses) on a worker thread and waits at most limit.
template <class T, class Work>
T RunLimited(Work work, std::chrono::milliseconds limit, std::string_view timeout_text) {
  auto slot = std::make_shared<Slot<T>>();
  try {
    std::thread worker([slot, work = std::move(work)]() mutable {
      pthread_setname_np(pthread_self(), "keyring");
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
    worker.detach();
  } catch (const std::system_error& e) {
    TLOG_ERROR("keyring worker not started err={}", e.what());
    return Fail(std::string("keyring worker not started: ") + e.what());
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

Result<std::string> Get(std::string_view service, std::string_view user, std::chrono::milliseconds limit) {
  return RunLimited<Result<std::string>>(
      [service = std::string(service), user = std::string(user)] { return DoGet(service, user); }, limit,
      kErrGetTimeout);
}

Status Set(std::string_view service, std::string_view user, std::string_view secret,
           std::chrono::milliseconds limit) {
  return RunLimited<Status>(
      [service = std::string(service), user = std::string(user), secret = std::string(secret)]() mutable {
        Status status = DoSet(service, user, secret);
        ::explicit_bzero(secret.data(), secret.size());  // the worker's copy does not outlive its use
        return status;
      },
      limit, kErrSetTimeout);
}

Status Delete(std::string_view service, std::string_view user, std::chrono::milliseconds limit) {
  return RunLimited<Status>(
      [service = std::string(service), user = std::string(user)] { return DoDelete(service, user); }, limit,
      kErrDeleteTimeout);
}

}  // namespace talvex::infrastructure::keyring
