#pragma once
// Time-limited access to the user's secret-service keyring.
//
// Every operation runs the keyring request on a worker thread and waits at most `limit`
// (1 second unless a caller, in practice a test, says otherwise). A request that does not
// answer in time gives its time-out text as the error, logged at error level; the worker is
// left to finish on its own, owns copies of its inputs and drops its late result, so it never
// touches anything of the caller's.
//
// The operations of one entry (service, user) run one at a time, in the order they were called,
// also across callers that gave up waiting: a write that timed out and lands late still lands
// before a later delete of the same entry, never after it.
//
// Entries live in the login collection (alias "default") as items whose attributes are exactly
// "username" = user and "service" = service, labelled "Password for '<user>' on '<service>'",
// with the content type "text/plain; charset=utf8". They are looked up and deleted by those two
// attributes in the login collection only; items of other collections are never read or removed.
//
// Secrets are never logged.
#include <chrono>
#include <string>
#include <string_view>

#include "infrastructure/base/error.h"

namespace talvex::infrastructure::keyring {

inline constexpr std::chrono::milliseconds kDefaultLimit{1000};

// Error texts.
inline constexpr std::string_view kErrNotFound = "secret not found in keyring";
inline constexpr std::string_view kErrGetTimeout = "查询keyring接口超时";
inline constexpr std::string_view kErrSetTimeout = "设置keyring接口超时";
inline constexpr std::string_view kErrDeleteTimeout = "删除keyring接口超时";

// Details carried by the errors above, so callers can tell them apart without comparing texts.
struct NotFoundDetail {};
struct TimeoutDetail {};

// True when err is (or wraps) "secret not found in keyring".
bool IsNotFound(const base::Error& err);
// True when err is (or wraps) one of the time-out errors.
bool IsTimeout(const base::Error& err);

// Opens the connection to the keyring and its transfer session in the background, so that the
// first operation finds them ready. Returns at once; a failure is logged and the first operation
// tries again. Reads no entry.
void Prepare();

// The secret stored for (service, user); kErrNotFound when there is none.
base::Result<std::string> Get(std::string_view service, std::string_view user,
                              std::chrono::milliseconds limit = kDefaultLimit);

// Stores secret for (service, user), replacing an existing entry.
base::Status Set(std::string_view service, std::string_view user, std::string_view secret,
                 std::chrono::milliseconds limit = kDefaultLimit);

// Deletes the entry for (service, user); kErrNotFound when there is none.
base::Status Delete(std::string_view service, std::string_view user,
                    std::chrono::milliseconds limit = kDefaultLimit);

}  // namespace talvex::infrastructure::keyring
