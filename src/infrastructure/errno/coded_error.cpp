/*
 * Renders a coded record as JSON, packs it into a base::Error and finds it again. The record
 * travels as the error's detail, so the lookups compare fields and do not parse text.
 */
#include "infrastructure/errno/coded_error.h"

#include <nlohmann/json.hpp>

#include "infrastructure/base/json_wire.h"

namespace talvex::infrastructure::errno_ {
namespace {

std::string CodedText(int code, std::string_view msg, std::string_view data_json) {
  base::json::ObjectWriter w;
  // data_json is JSON already, so it goes in raw; as an ordinary field it would be quoted, and
  // null would become the string "null".
  w.Field("code", code).Field("msg", msg).FieldRaw("data", data_json);
  return std::move(w).Finish();
}

}  // namespace

std::string _errSt::Error() const { return CodedText(Ret, Msg, Data); }

base::Error _errSt::ToError() const { return base::Error::WithDetail(Error(), *this); }

_errSt MakeCoded(int code, std::string msg, const nlohmann::json& data) {
  return _errSt{code, std::move(msg), base::json::Write(data)};
}

base::Error NewCodedError(int code, std::string msg, const nlohmann::json& data) {
  return MakeCoded(code, std::move(msg), data).ToError();
}

const _errSt* AsCoded(const base::Error& err) { return err.Find<_errSt>(); }

bool IsCoded(const base::Error& err, const _errSt& target) {
  const _errSt* d = AsCoded(err);
  return d != nullptr && *d == target;
}

std::optional<int> CodeOf(const base::Error& err) {
  if (const _errSt* d = AsCoded(err)) return d->Ret;
  return std::nullopt;
}

base::Error NewPasswordError(const nlohmann::json& data) { return NewCodedError(7520, "password error", data); }

base::Error NewPhoneOrEmailExist(const nlohmann::json& data) {
  // With data other than null the result no longer equals ErrPhoneOrEmailExist, so IsCoded against
  // that constant is false; CodeOf still gives 7519.
  return NewCodedError(ErrPhoneOrEmailExist.Ret, ErrPhoneOrEmailExist.Msg, data);
}

DBusError GenErrorByErr(const base::Error& err) {
  // Only the error itself counts: a wrapped coded error is an error of its own, with its own text.
  const _errSt* d = err.Cause() == nullptr ? err.Find<_errSt>() : nullptr;
  if (d != nullptr) return DBusError{kDBusErrorName, d->Error()};
  return DBusError{kDBusErrorName, CodedText(kUncodedCode, err.Text(), "null")};
}

}  // namespace talvex::infrastructure::errno_
