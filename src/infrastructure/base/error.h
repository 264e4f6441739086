#pragma once
// Errors as values. An Error carries a text, an optional typed detail (for instance a coded
// error of the errno package, or an errno value of the system) and an optional cause, so that a
// context word can be put in front ("context: cause") while callers can still ask whether an
// error is, or wraps, a particular kind.
#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

namespace talvex::infrastructure::base {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}

  // An error with a typed detail; the text is what the error prints.
  template <class Detail>
  static Error WithDetail(std::string text, Detail detail) {
    Error e(std::move(text));
    e.detail_ = std::move(detail);
    return e;
  }

  // A system error: "<what>: <strerror>" with the errno value kept as detail.
  static Error FromErrno(std::string_view what, int err);

  // "context: cause" with the cause kept.
  Error Wrap(std::string_view context) const;

  const std::string& Text() const { return text_; }
  const Error* Cause() const { return cause_.get(); }

  // The first detail of type Detail in this error or its causes, or nullptr.
  template <class Detail>
  const Detail* Find() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (const auto* d = std::any_cast<Detail>(&e->detail_)) return d;
    }
    return nullptr;
  }

  // The innermost error of the chain (itself when nothing is wrapped).
  const Error& Root() const;

  // True when this error or one of its causes carries the system errno value err.
  bool IsErrno(int err) const;

 private:
  std::string text_;
  std::any detail_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(std::string text) { return tl::unexpected<Error>(Error(std::move(text))); }
inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

struct ErrnoDetail {
  int value = 0;
};

}  // namespace talvex::infrastructure::base
