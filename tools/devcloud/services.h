#pragma once
// The services devcloud emulates. Each service lives in its own files and has an Install function
// that registers its routes (and keeps its state in an object owned by the DevCloud's user or
// captured by the routes). InstallServices installs all of them; the program calls it.
#include "devcloud/devcloud.h"

namespace talvex::tools::devcloud {

// Every emulated service.
void InstallServices(DevCloud& cloud);

// Generic endpoints, useful for tests of the request layer and for scripts driving the program:
//   any method "/devcloud/echo"      -> envelope whose data describes the request received
//   POST "/devcloud/respond"         -> body {"method","path","status","body"}: from now on that
//                                       method and exact path answer status with body (method ""
//                                       = any; status defaults to 200)
//   GET  "/devcloud/requests"        -> the request log as a JSON array
void InstallControl(DevCloud& cloud);

// The JSON form of a logged request (as "/devcloud/echo" and "/devcloud/requests" give it).
std::string RequestJson(const Request& req);

}  // namespace talvex::tools::devcloud
