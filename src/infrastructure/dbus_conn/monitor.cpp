#include <thread>

#include "infrastructure/base/bounded_queue.h"
#include "infrastructure/dbus_conn/export.h"
#include "infrastructure/log/log.h"
#include "infrastructure/log/mask.h"

namespace talvex::infrastructure::dbus_conn {
namespace {

constexpr size_t kMonitorQueue = 10;

// Arguments as text for the monitor line. Positional arguments have no names to tell a session id
// or a password from harmless text, so every argument that holds text or bytes is masked whole;
// numbers and flags are shown.
std::string Params(const std::vector<Variant>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    std::string sig = args[i].Signature();
    if (sig.find_first_of("sogvy") != std::string::npos) {
      out += "@" + sig + " " + std::string(log::kMasked);
    } else {
      out += args[i].Print();
    }
  }
  return out + "]";
}

}  // namespace

struct CallMonitor::State {
  Conn shared;
  Conn own;
  std::shared_ptr<base::BoundedQueue<Message>> queue = std::make_shared<base::BoundedQueue<Message>>(kMonitorQueue);
  std::thread thread;
};

CallMonitor::CallMonitor(std::shared_ptr<State> state) : state_(std::move(state)) {}

CallMonitor::~CallMonitor() {
  state_->queue->Close();
  if (state_->thread.joinable()) state_->thread.join();
  state_->own->SetEavesdropSink({});
}

namespace {

void Run(CallMonitor::State& st) {
  while (auto m = st.queue->Pop()) {
    // Looking up executables costs two bus round trips: only when the line is written.
    if (!log::Enabled(log::Level::Debug)) continue;
    auto sender = GetDbusSender(m->sender, st.shared);
    if (!sender) {
      TLOG_ERROR("watch method_call error:[{}]", sender.error().Text());
      continue;
    }
    auto receiver = GetDbusSender(m->destination, st.shared);
    if (!receiver) {
      TLOG_ERROR("watch method_call error:[{}]", receiver.error().Text());
      continue;
    }
    TLOG_DEBUG(
        "monitor type is [{}] call sender path is [{}], receiver path is [{}], interface is [{}], member is [{}], "
        "params is [{}]",
        TypeName(m->type), *sender, *receiver, m->interface, m->member, Params(m->args));
  }
}

}  // namespace

std::unique_ptr<CallMonitor> DbusCallMonitor(const Conn& conn, DBusCore& object) {
  // A debugging aid: when it cannot run, the object is served without it.
  auto own = Connection::OpenPrivate(Connection::Bus::Session);
  if (!own) {
    TLOG_ERROR("Failed to connect to session bus:{}", own.error().Text());
    return nullptr;
  }
  auto st = std::make_shared<CallMonitor::State>();
  st->shared = conn;
  st->own = *own;
  auto queue = st->queue;
  st->own->SetEavesdropSink([queue](Message m) { queue->TryPush(std::move(m)); });
  std::string iface = object.GetDBusInterface();
  for (const char* type : {"method_call", "method_return", "error"}) {
    std::string rule = std::string("eavesdrop='true',type='") + type + "',interface='" + iface + "'";
    auto added = st->own->AddMatch(rule);
    if (!added) {
      TLOG_ERROR("Failed to add match:{}", added.error().Text());
      st->own->SetEavesdropSink({});
      return nullptr;
    }
  }
  st->thread = std::thread([raw = st.get()] { Run(*raw); });
  return std::make_unique<CallMonitor>(std::move(st));
}

}  // namespace talvex::infrastructure::dbus_conn
