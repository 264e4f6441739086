#include <pthread.h>

#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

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

namespace {

// The logger of the eavesdropped calls: its thread starts with the first call there is a line
// for, so a process that logs none (the shipped log level) keeps no thread for it.
class Writer {
 public:
  explicit Writer(Conn shared) : shared_(std::move(shared)) {}
  ~Writer() { Close(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // On the bus library's I/O thread: hands the call on, never waits. Dropped when the queue is
  // full, closed, or no line is written for it.
  void Offer(Message m) {
    if (!log::Enabled(log::Level::Debug)) return;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      if (!thread_.joinable()) {
        try {
          thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "call-monitor");
            Run();
          });
        } catch (const std::system_error& e) {
          TLOG_ERROR("call monitor thread not started: {}", e.what());
          return;  // tried again with the next call
        }
      }
    }
    queue_.TryPush(std::move(m));
  }

  // Ends the thread (after the lines already queued).
  void Close() {
    std::thread thread;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      thread = std::move(thread_);
    }
    queue_.Close();
    if (thread.joinable()) thread.join();
  }

 private:
  void Run() {
    while (auto m = queue_.Pop()) {
      // Looking up executables costs two bus round trips: only when the line is written.
      if (!log::Enabled(log::Level::Debug)) continue;
      auto sender = GetDbusSender(m->sender, shared_);
      if (!sender) {
        TLOG_ERROR("watch method_call error:[{}]", sender.error().Text());
        continue;
      }
      auto receiver = GetDbusSender(m->destination, shared_);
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

  const Conn shared_;
  base::BoundedQueue<Message> queue_{kMonitorQueue};
  std::mutex mu_;
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace

struct CallMonitor::State {
  Conn own;
  std::shared_ptr<Writer> writer;
};

CallMonitor::CallMonitor(std::shared_ptr<State> state) : state_(std::move(state)) {}

CallMonitor::~CallMonitor() {
  state_->writer->Close();
  state_->own->SetEavesdropSink({});
}

std::unique_ptr<CallMonitor> DbusCallMonitor(const Conn& conn, DBusCore& object) {
  // A debugging aid: when it cannot run, the object is served without it.
  auto own = Connection::OpenPrivate(Connection::Bus::Session);
  if (!own) {
    TLOG_ERROR("Failed to connect to session bus:{}", own.error().Text());
    return nullptr;
  }
  auto st = std::make_shared<CallMonitor::State>();
  st->own = *own;
  st->writer = std::make_shared<Writer>(conn);
  st->own->SetEavesdropSink([writer = st->writer](Message m) { writer->Offer(std::move(m)); });
  std::string iface = object.GetDBusInterface();
  for (const char* type : {"method_call", "method_return", "error"}) {
    std::string rule = std::string("eavesdrop='true',type='") + type + "',interface='" + iface + "'";
    auto added = st->own->AddMatch(rule);
    if (!added) {
      TLOG_ERROR("Failed to add match:{}", added.error().Text());
      st->own->SetEavesdropSink({});
      st->writer->Close();
      return nullptr;
    }
  }
  return std::make_unique<CallMonitor>(std::move(st));
}

}  // namespace talvex::infrastructure::dbus_conn
