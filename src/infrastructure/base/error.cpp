/*
 * Builds error values that nest as a chain of causes and answers questions about them by walking
 * that chain from the outermost error inward.
 */
#include "infrastructure/base/error.h"

#include <cstring>

namespace talvex::infrastructure::base {

Error Error::FromErrno(std::string_view what, int err) {
  std::string text(what);
  text += ": ";
  text += std::strerror(err);
  return WithDetail(std::move(text), ErrnoDetail{err});
}

Error Error::Wrap(std::string_view context) const {
  Error outer(std::string(context) + ": " + text_);
  // Copies this error; deeper causes are shared by pointer. outer has no detail, so lookups reach
  // it through the cause.
  outer.cause_ = std::make_shared<const Error>(*this);
  return outer;
}

const Error& Error::Root() const {
  const Error* e = this;
  while (e->Cause() != nullptr) e = e->Cause();
  return *e;
}

bool Error::IsErrno(int err) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (const auto* d = std::any_cast<ErrnoDetail>(&e->detail_); d != nullptr && d->value == err) return true;
  }
  return false;
}

}  // namespace talvex::infrastructure::base
