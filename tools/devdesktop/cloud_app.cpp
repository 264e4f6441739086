#include "devdesktop/cloud_app.h"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace talvex::tools::devdesktop {

namespace dbus_conn = infrastructure::dbus_conn;

std::string CallbackJson() {
  return nlohmann::json{{"dbus_name", kAppName},
                        {"dbus_path", kAppPath},
                        {"dbus_method", std::string(kAppInterface) + "." + kAppMethod}}
      .dump();
}

CloudApp::~CloudApp() { Unexport(); }

std::vector<dbus_conn::MethodSpec> CloudApp::MakeMethods() {
  return {dbus_conn::Method(kAppMethod, this, &CloudApp::OnCloudMessage)};
}

infrastructure::base::Status CloudApp::Start(const dbus_conn::Conn& conn) { return dbus_conn::SetupDBus(conn, *this); }

dbus_conn::Reply<> CloudApp::OnCloudMessage(std::vector<uint8_t> message) {
  std::string text(message.begin(), message.end());
  {
    std::lock_guard lock(mu_);
    received_.push_back(text);
  }
  cv_.notify_all();
  std::printf("cloud message: %s\n", text.c_str());
  std::fflush(stdout);
  return {};
}

std::vector<std::string> CloudApp::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

bool CloudApp::WaitReceived(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
}

}  // namespace talvex::tools::devdesktop
