// devapp: a small application for the allow-list, to try the cloud-service object's application
// files and messages by hand or from scripts.
//
//   devapp serve                    receive cloud messages (com.talvex.devapp) until SIGINT/SIGTERM
//   devapp upload PATH              Upload; prints the reply envelope
//   devapp metadata KEY             Metadata; prints the reply envelope
//   devapp download KEY [TARGET]    Download; prints where the file is
//   devapp delete KEY               Delete; prints the service's answer
//
// Its allow-list entry's "path" is this program's real path; "msg_callback" is
//   {"dbus_name":"com.talvex.devapp","dbus_path":"/com/talvex/devapp","dbus_method":"com.talvex.devapp.OnCloudMessage"}
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "devdesktop/cloud_app.h"
#include "infrastructure/dbus_conn/connection.h"

namespace {

namespace dbus_conn = talvex::infrastructure::dbus_conn;

constexpr char kCloudName[] = "com.talvex.kvcloud.Daemon";
constexpr char kCloudPath[] = "/com/talvex/kvcloud/Daemon";
constexpr char kCloudInterface[] = "com.talvex.kvcloud.Daemon";

int Usage() {
  std::fprintf(stderr,
               "usage: devapp serve | upload PATH | metadata KEY | download KEY [TARGET] | delete KEY\n");
  return 2;
}

int Serve(const dbus_conn::Conn& conn) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  talvex::tools::devdesktop::CloudApp app;
  if (auto st = app.Start(conn); !st) {
    std::fprintf(stderr, "devapp: %s\n", st.error().Text().c_str());
    return 1;
  }
  std::printf("devapp: %s ready\n", talvex::tools::devdesktop::kAppName);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string cmd = argv[1];
  auto conn = dbus_conn::SessionBus();
  if (!conn) {
    std::fprintf(stderr, "devapp: session bus: %s\n", conn.error().Text().c_str());
    return 1;
  }
  if (cmd == "serve" && argc == 2) return Serve(*conn);

  std::string method;
  std::vector<dbus_conn::Variant> args;
  if (cmd == "upload" && argc == 3) {
    method = "Upload";
  } else if (cmd == "metadata" && argc == 3) {
    method = "Metadata";
  } else if (cmd == "delete" && argc == 3) {
    method = "Delete";
  } else if (cmd == "download" && (argc == 3 || argc == 4)) {
    method = "Download";
  } else {
    return Usage();
  }
  args.push_back(dbus_conn::MakeString(argv[2]));
  if (method == "Download") args.push_back(dbus_conn::MakeString(argc == 4 ? argv[3] : ""));
  auto r = (*conn)->Call(kCloudName, kCloudPath, kCloudInterface, method, args, std::chrono::minutes(10));
  if (!r) {
    std::fprintf(stderr, "devapp: %s: %s\n", method.c_str(), r.error().Text().c_str());
    return 1;
  }
  if (r->empty()) return 0;
  if (auto bytes = dbus_conn::ReadBytes(r->at(0))) {
    std::printf("%s\n", std::string(bytes->begin(), bytes->end()).c_str());
  } else if (auto text = dbus_conn::ReadString(r->at(0))) {
    std::printf("%s\n", text->c_str());
  }
  return 0;
}
