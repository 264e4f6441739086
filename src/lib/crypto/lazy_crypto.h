#pragma once
// libcrypto, opened on the first call of one of its functions rather than at program start.
//
// Linked directly, libcrypto is mapped and relocated before main runs (over a hundred pages
// written, a few milliseconds of every start and about 1.5 MB of memory), although the session
// daemon makes its first digest or signature check well after start-up, often never. Code keeps
// calling OpenSSL's functions as declared in its headers; this library defines the ones the
// project calls, and each of them, on its first call, opens the library with dlopen, finds the
// real function and calls it from then on. Libraries and programs depend on lib_crypto instead of
// OpenSSL::Crypto. A function used for the first time must be added to lazy_crypto.cpp (the link
// fails until it is); the compiler checks every definition there against OpenSSL's declaration.
//
// A libcrypto that cannot be opened, or lacks a function, ends the process with status 127 and
// "libcrypto cannot be loaded: ..." on standard error, as the dynamic loader would have at exec.
#include "infrastructure/base/error.h"

namespace talvex::lib::crypto {

// The library's file name (the ABI the program was built against).
inline constexpr char kCryptoLibrary[] = "libcrypto.so.3";

// Opens file and checks that it has a function of libcrypto; the handle stays open for the life
// of the process. "libcrypto cannot be loaded: ..." when it cannot.
infrastructure::base::Result<void*> OpenLibrary(const char* file);

// The function name of libcrypto (kCryptoLibrary), opening the library on the first call. Ends
// the process (status 127) when the library or the function is missing. Safe from any thread.
void* Function(const char* name);

}  // namespace talvex::lib::crypto
