#pragma once
// Coded errors: a numeric code, a short English message and optional data, reported to D-Bus callers
// as the JSON text {"code":…,"msg":…,"data":…} inside "org.freedesktop.DBus.Error.Failed".
//
// The C library defines `errno` as a macro, so this package's namespace is spelled errno_.
//
// A coded error travels as a base::Error whose detail is the _errSt record and whose text is the
// record's JSON text; it can be wrapped like any other error ("context: {…}") and found again with
// AsCoded / IsCoded.
//
//   return base::Fail(errno_::ErrNetworkFail);                       // a predefined error
//   return base::Fail(errno_::NewPasswordError(envelope_data));      // 7520 with the server's data
//   if (errno_::IsCoded(err, errno_::ErrLoginExpired)) …
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "infrastructure/base/error.h"

namespace talvex::infrastructure::errno_ {

// The code of every error that is not a coded error, when it is converted for D-Bus.
inline constexpr int kUncodedCode = 7500;
// The D-Bus error name of the coded form.
inline constexpr char kDBusErrorName[] = "org.freedesktop.DBus.Error.Failed";

// The coded error record; fields in this order, JSON keys "code", "msg", "data".
struct _errSt {
  int Ret = 0;
  std::string Msg;
  // The data as wire JSON text (object keys sorted); "null" when there is none. Kept as text so two
  // records compare equal exactly when code, message and data are equal.
  std::string Data = "null";

  // The text form: {"code":7506,"msg":"network error","data":null}.
  std::string Error() const;
  // This record as a base::Error (text = Error(), detail = the record).
  base::Error ToError() const;
  operator base::Error() const { return ToError(); }  // NOLINT: lets Fail(ErrNetworkFail) read naturally

  friend bool operator==(const _errSt&, const _errSt&) = default;
};

// A coded error with data (written with the wire writer).
_errSt MakeCoded(int code, std::string msg, const nlohmann::json& data);
base::Error NewCodedError(int code, std::string msg, const nlohmann::json& data);

// The coded error this error is or wraps (the outermost one), or nullptr.
const _errSt* AsCoded(const base::Error& err);
// True when err is, or wraps, a coded error equal to target (code, message and data).
bool IsCoded(const base::Error& err, const _errSt& target);
// The code of the coded error err is or wraps; nothing for any other error.
std::optional<int> CodeOf(const base::Error& err);

// Predefined coded errors (process-wide constants). Several share a code: compare with IsCoded (which
// also compares the message), not by code alone.
inline const _errSt ErrParamInvalid{7501, "param invalid"};
inline const _errSt ErrLoginExpired{7502, "not login or login expired"};
inline const _errSt ErrAccessForbidden{7503, "access forbidden"};
inline const _errSt ErrRecordNotExist{7504, "record not exist"};
inline const _errSt ErrFileOpt{7505, "file opt error"};
inline const _errSt ErrNetworkFail{7506, "network error"};
inline const _errSt ErrOssOpt{7507, "oss opt error"};
inline const _errSt ErrNoSpace{7508, "no space available"};
inline const _errSt ErrNoSuchFile{7509, "no such file or directory"};
inline const _errSt ErrFileSize{7510, "file size illegally"};
inline const _errSt ErrMetadataCheck{7511, "metadata check error"};
inline const _errSt ErrPathShouldBeFile{7512, "path or keys should be file"};
inline const _errSt ErrSwitchOff{7516, "the config switch is off"};
inline const _errSt ErrLocalConfig{7512, "local config file error"};
inline const _errSt ErrQVSID{7501, "qvsid error"};
inline const _errSt ErrParamsFormat{7501, "params format error"};
inline const _errSt ErrCaptchaTooFast{7513, "send captcha too fast"};
inline const _errSt ErrCaptcha{7514, "captcha error"};
inline const _errSt ErrNicknameIllegal{7515, "nickname illegal error"};
inline const _errSt ErrRegionNotCN{7517, "the region is not cn"};
inline const _errSt ErrNicknameOncePerDay{7518, "nickname update once for one day"};
inline const _errSt ErrPhoneOrEmailExist{7519, "phone or email exist"};
inline const _errSt ErrCodeCheck{7521, "code check error"};

// Built by the request layer with the server's data.
base::Error NewPasswordError(const nlohmann::json& data);      // 7520 "password error"
base::Error NewPhoneOrEmailExist(const nlohmann::json& data);  // 7519 "phone or email exist"

// A D-Bus error in plain values; the bus layer turns it into the error reply (name + one string).
struct DBusError {
  std::string name;     // always kDBusErrorName
  std::string message;  // the JSON text {"code":…,"msg":…,"data":…}
};

// A coded error gives its code, message and data; any other error (a wrapped coded error included,
// whose text is no longer the record's) gives code 7500, the error's text and data null.
DBusError GenErrorByErr(const base::Error& err);

}  // namespace talvex::infrastructure::errno_
