#pragma once
// libcurl, opened on its first use rather than at program start.
//
// Linking libcurl makes the loader map and relocate it and its whole tree (TLS, SSH, LDAP,
// Kerberos, SASL, RTMP, IDN, ...) before main runs, although the daemons make their first request
// well after start-up. The HTTP client reaches libcurl through the one table below instead: the
// library is opened with dlopen and curl_global_init runs once, on the first request. Only curl's
// types and constants come from its header.
//
//   auto curl = utils::Curl();
//   if (!curl) return curl.error();         // "libcurl cannot be loaded: ..."
//   CURL* h = (*curl)->easy_init();
#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "infrastructure/base/error.h"

namespace talvex::infrastructure::utils {

// The library's file name (the ABI the program was built against).
inline constexpr char kCurlLibrary[] = "libcurl.so.4";

// The functions of libcurl the HTTP client uses.
struct CurlLib {
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  CURLcode (*easy_perform)(CURL*);
  void (*easy_reset)(CURL*);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  CURLSHcode (*share_cleanup)(CURLSH*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// Opens the library file and initialises it; the library stays loaded for the life of the process
// (a failure leaves nothing loaded). Curl() below is the one caller outside tests.
base::Result<CurlLib> LoadCurl(const char* file);

// The process-wide table. The first call opens the library and initialises it; later calls
// return the same table, or the same error when the library could not be loaded (a missing
// library or symbol), without trying again. Safe from any thread.
base::Result<const CurlLib*> Curl();

// Owners of libcurl objects, freed through the table they came from.
struct CurlEasyDeleter {
  const CurlLib* curl = nullptr;
  void operator()(CURL* handle) const { curl->easy_cleanup(handle); }
};
using CurlEasyPtr = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlSlistDeleter {
  const CurlLib* curl = nullptr;
  void operator()(curl_slist* list) const { curl->slist_free_all(list); }
};
using CurlSlistPtr = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// Transfer handles for reuse: an idle handle keeps its live connections, and the handles of one
// pool share DNS answers and TLS sessions. Safe from any thread.
class CurlPool {
 public:
  explicit CurlPool(const CurlLib& lib);
  ~CurlPool();
  CurlPool(const CurlPool&) = delete;
  CurlPool& operator=(const CurlPool&) = delete;

  const CurlLib& lib() const { return curl_; }
  CURLSH* share() const { return share_.get(); }
  // An idle handle, or a new one (null when libcurl cannot make one).
  CurlEasyPtr Acquire();
  // Forgets the transfer's options (pointers into the caller's frame) and keeps the handle, with
  // its live connections, for the next transfer.
  void Release(CurlEasyPtr handle);

 private:
  struct ShareDeleter {
    const CurlLib* curl = nullptr;
    void operator()(CURLSH* share) const { curl->share_cleanup(share); }
  };
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user);
  static void Unlock(CURL*, curl_lock_data data, void* user);

  const CurlLib& curl_;
  std::unique_ptr<CURLSH, ShareDeleter> share_;  // declared before the handles: outlives them
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex mu_;
  std::vector<CurlEasyPtr> idle_;
};

// The request headers as curl's list: exactly the given ones, in order ("Name;" sends an empty
// value; "Name:" would remove the header), and none of curl's own Accept, Content-Type and Expect
// that the caller did not give.
CurlSlistPtr RequestHeaders(const CurlLib& curl, const std::vector<std::pair<std::string, std::string>>& headers);

// Header names compared as HTTP does: ASCII letters without regard to case.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace talvex::infrastructure::utils
