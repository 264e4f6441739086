/*
 * Turns a developer-mode code into its numbered text and into a base::Error that carries both that
 * text and the code.
 */
#include "infrastructure/developermode/errcode.h"

namespace talvex::infrastructure::developermode {

std::string ErrCode::String() const {
  const char* text = nullptr;
  switch (code_) {
    case 1001: text = "invalid arguments"; break;
    case 1002: text = "not login"; break;
    case 1003: text = "failed to get hardware info"; break;
    case 1004: text = "failed to send network request"; break;
    case 1005: text = "failed to load certificates"; break;
    case 1006: text = "failed to verify signature"; break;
    case 1007: text = "failed to save file"; break;
    case 1008: text = "no permission"; break;
    // Returns directly because the number printed is a fixed 0, not code_: code 1009 and the
    // default code 0 give the same text.
    default: return "0: unknown error";
  }
  return std::to_string(code_) + ": " + text;
}

base::Error ErrCode::ToError() const { return base::Error::WithDetail(String(), *this); }

}  // namespace talvex::infrastructure::developermode
