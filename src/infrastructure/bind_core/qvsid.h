#pragma once
// The machine's QVS identity, asked of the system helper.
#include <string>

#include "infrastructure/base/error.h"

namespace talvex::infrastructure::bind_core {

// Calls QVSID on com.talvex.sync.Helper over the shared system-bus connection (taken here, so it
// does not depend on the helper client's Init). A failure is logged ("get QVSID fail: …") and
// returned.
base::Result<std::string> GetQVSID();

}  // namespace talvex::infrastructure::bind_core
