/*
 * Binds libcurl's functions at run time into a table and manages transfer handles, their shared
 * caches and header lists through it. Curl keeps the outcome of a single LoadCurl. A CurlPool
 * holds the table by reference, so the table must outlive the pool. A transfer takes its handle
 * from Acquire and hands it back with Release.
 */
#include "infrastructure/utils/curl_lib.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <type_traits>

namespace talvex::infrastructure::utils {
namespace {

// Closes the library again on each early return of LoadCurl, until ownership is given up at its
// end.
struct DlClose {
  void operator()(void* handle) const { ::dlclose(handle); }
};
using LibHandle = std::unique_ptr<void, DlClose>;

// dlerror returns null when no error is pending, and a std::string must not be built from null.
std::string DlError() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown error";
}

}  // namespace

base::Result<CurlLib> LoadCurl(const char* file) {
  // RTLD_NOW resolves the library's undefined symbols here, so a broken dependency fails the load
  // instead of a later call.
  LibHandle lib(::dlopen(file, RTLD_NOW | RTLD_LOCAL));
  if (!lib) return base::Fail("libcurl cannot be loaded: " + DlError());

  CurlLib table{};
  CURLcode (*global_init)(long) = nullptr;
  std::string missing;
  // Missing names are collected rather than ending the search, so that one error lists them all.
  // The cast takes its target type from the slot being filled.
  auto bind = [&](auto& slot, const char* name) {
    void* symbol = ::dlsym(lib.get(), name);
    if (symbol == nullptr) {
      missing += missing.empty() ? name : std::string(", ") + name;
      return;
    }
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
  };
  bind(global_init, "curl_global_init");
  bind(table.easy_init, "curl_easy_init");
  bind(table.easy_setopt, "curl_easy_setopt");
  bind(table.easy_getinfo, "curl_easy_getinfo");
  bind(table.easy_perform, "curl_easy_perform");
  bind(table.easy_reset, "curl_easy_reset");
  bind(table.easy_cleanup, "curl_easy_cleanup");
  bind(table.easy_strerror, "curl_easy_strerror");
  bind(table.share_init, "curl_share_init");
  bind(table.share_setopt, "curl_share_setopt");
  bind(table.share_cleanup, "curl_share_cleanup");
  bind(table.slist_append, "curl_slist_append");
  bind(table.slist_free_all, "curl_slist_free_all");
  if (!missing.empty()) return base::Fail(std::string("libcurl cannot be loaded: ") + file + " lacks " + missing);

  // Runs after the binding check because its error path already calls easy_strerror.
  if (CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return base::Fail("libcurl cannot be initialised: " + std::string(table.easy_strerror(rc)));
  }
  // From here the library stays loaded for the life of the process: idle handles of the
  // never-destroyed clients and requests still running on other threads use it up to the exit.
  (void)lib.release();
  return table;
}

base::Result<const CurlLib*> Curl() {
  // A function-local static is initialised once even when several threads arrive together; the
  // returned pointer refers into it.
  static const base::Result<CurlLib> loaded = LoadCurl(kCurlLibrary);
  if (!loaded) return tl::unexpected(loaded.error());
  return &*loaded;
}

namespace {
constexpr size_t kMaxIdleHandles = 16;
}

CurlPool::CurlPool(const CurlLib& lib) : curl_(lib), share_(lib.share_init(), ShareDeleter{&lib}) {
  // Without a share object the set-up is skipped and share() stays null; the pool can still hand
  // out handles.
  if (share_) {
    curl_.share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, &CurlPool::Lock);
    curl_.share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, &CurlPool::Unlock);
    curl_.share_setopt(share_.get(), CURLSHOPT_USERDATA, this);
    curl_.share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_.share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

CurlPool::~CurlPool() = default;

// There is one mutex per kind of shared data, so DNS and TLS session accesses do not wait for each
// other.
void CurlPool::Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<CurlPool*>(user)->locks_[data].lock();
}

void CurlPool::Unlock(CURL*, curl_lock_data data, void* user) { static_cast<CurlPool*>(user)->locks_[data].unlock(); }

// Reuses the handle released last. A new one is made outside the lock, so its creation does not
// hold up other threads.
CurlEasyPtr CurlPool::Acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      CurlEasyPtr h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  return CurlEasyPtr(curl_.easy_init(), CurlEasyDeleter{&curl_});
}

void CurlPool::Release(CurlEasyPtr handle) {
  curl_.easy_reset(handle.get());
  std::lock_guard lock(mu_);
  // With 16 handles already idle, this one is not kept and is cleaned up as its owner goes out of
  // scope.
  if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(handle));
}

CurlSlistPtr RequestHeaders(const CurlLib& curl, const std::vector<std::pair<std::string, std::string>>& headers) {
  CurlSlistPtr list(nullptr, CurlSlistDeleter{&curl});
  auto add = [&](const std::string& line) {
    curl_slist* next = curl.slist_append(list.get(), line.c_str());
    // On failure slist_append returns null and leaves the old list intact, so only this header is
    // dropped. On success next is usually the same head, so the owner must release it first, or
    // reset would free the list just extended.
    if (next != nullptr) {
      (void)list.release();
      list.reset(next);
    }
  };
  for (const auto& [name, value] : headers) add(value.empty() ? name + ";" : name + ": " + value);
  // If the caller gave only "Accept", the lines "Content-Type:" and "Expect:" are added.
  for (const char* name : {"Accept", "Content-Type", "Expect"}) {
    if (std::none_of(headers.begin(), headers.end(), [&](const auto& kv) { return EqualFold(kv.first, name); })) {
      add(std::string(name) + ":");
    }
  }
  return list;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // The casts are needed because tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace talvex::infrastructure::utils
