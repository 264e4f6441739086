/*
 * Runs the client's bus calls under a time limit and turns what goes wrong into a Failure, whose
 * exit code comes from the daemon's numeric code if there is one and otherwise from the D-Bus
 * error name. Ctl::Open makes the connection; Call, Properties and Property send over it and hand
 * errors to FromBusError. Signals take a second path: Watch sets up queue_ and owners_, and Next
 * pops messages, drops those FromDaemon turns down and shapes the rest into Events. Watch must
 * come before Next, which returns nothing without a queue.
 */
#include "cmd/talvexidctl/ctl.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <regex>

namespace talvex::cmd::ctl {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// Limit for one call, apart from Options::timeout; only Call lets its caller choose another.
constexpr auto kCallLimit = 30s;
constexpr char kBusName[] = "org.freedesktop.DBus";
constexpr char kBusPath[] = "/org/freedesktop/DBus";
constexpr char kPropsInterface[] = "org.freedesktop.DBus.Properties";

// Readable texts of the daemon's error codes; codes not listed keep the daemon's own message.
const std::map<int64_t, std::string>& CodeTexts() {
  // Built on the first call and returned by reference, so the results of find() and end() from
  // separate CodeTexts() calls belong to the same map and can be compared.
  static const std::map<int64_t, std::string> texts = {
      {7502, "not signed in, or the sign-in has expired"},
      {7503, "access forbidden"},
      {7504, "no such record"},
      {7506, "the cloud service could not be reached"},
      {7516, "the switch is off"},
      {7517, "only available for accounts in region CN"},
      {1002, "not signed in"},
      {1003, "the hardware information could not be read"},
      {1004, "the unlock request could not be sent"},
  };
  return texts;
}

// Codes not named here end as kFailed, even 7506: an unreachable cloud service gives exit code 1,
// not kUnavailable, because the daemon itself did answer.
int ExitForCode(int64_t code) {
  if (code == 7502 || code == 1002) return kNotSignedIn;
  if (code == 7516 || code == 7517) return kRefused;
  return kFailed;
}

int ExitForName(std::string_view name) {
  // The keys are views of string literals, which live as long as the program, so the map may keep
  // them without copying.
  static const std::map<std::string_view, int> by_name = {
      {"org.freedesktop.DBus.Error.ServiceUnknown", kUnavailable},
      {"org.freedesktop.DBus.Error.NameHasNoOwner", kUnavailable},
      {"org.freedesktop.DBus.Error.UnknownObject", kUnavailable},
      {"org.freedesktop.DBus.Error.UnknownInterface", kUnavailable},
      {"org.freedesktop.DBus.Error.UnknownMethod", kUnavailable},
      {"org.freedesktop.DBus.Error.UnknownProperty", kUnavailable},
      {"org.freedesktop.DBus.Error.NoReply", kTimeout},
      {"org.freedesktop.DBus.Error.Timeout", kTimeout},
      {"org.freedesktop.DBus.Error.TimedOut", kTimeout},
  };
  auto it = by_name.find(name);
  return it == by_name.end() ? kFailed : it->second;
}

// A coded error's JSON text {"code":…,"msg":…,"data":…}, or nothing.
std::optional<Json> Coded(const std::string& text) {
  // Plain text is turned away before parsing. The parse is told not to throw, so broken JSON comes
  // back as discarded, and the integer check lets FromBusError read "code" without a type error.
  if (text.empty() || text.front() != '{') return std::nullopt;
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("code") || !j["code"].is_number_integer()) return std::nullopt;
  return j;
}

}  // namespace

// Tries three sources in order: a coded JSON message, a "CODE: text" message, then the error name.
// For example, the message {"code":7516,"msg":"x"} on a call named M gives exit kRefused and the
// text "M: the switch is off (code 7516)".
Failure FromBusError(const infrastructure::base::Error& error, std::string_view what) {
  Failure f;
  const auto* remote = error.Find<dc::RemoteError>();
  // Without a RemoteError there is no error name to go by, so the text decides; "imed out" matches
  // both "Timed out" and "timed out".
  if (remote == nullptr) {
    // The bus itself failed (no bus, connection lost, local time limit).
    f.exit = error.Text().find("imed out") != std::string::npos ? kTimeout : kUnavailable;
    f.message = std::string(what) + ": " + error.Text();
    return f;
  }
  f.dbus_error = remote->name;
  std::string detail = remote->message;
  if (auto coded = Coded(detail)) {
    f.code = (*coded)["code"].get<int64_t>();
    auto it = CodeTexts().find(*f.code);
    std::string msg = (*coded).value("msg", "");
    // A text from CodeTexts wins over the daemon's msg, which is used for codes the table lacks.
    detail = it != CodeTexts().end() ? it->second : msg;
    if (coded->contains("data")) f.data = (*coded)["data"];
    f.exit = ExitForCode(*f.code);
  } else {
    // The developer-mode texts read "CODE: text".
    static const std::regex numbered(R"(^(\d{4}): (.*)$)");
    std::smatch m;
    // The whole message must match. Four digits cannot overflow stoll, and "." does not match a
    // line break, so a text of several lines falls through to the error name.
    if (std::regex_match(detail, m, numbered)) {
      f.code = std::stoll(m[1].str());
      auto it = CodeTexts().find(*f.code);
      if (it != CodeTexts().end()) detail = it->second;
      f.exit = ExitForCode(*f.code);
    } else {
      f.exit = ExitForName(remote->name);
    }
  }
  // ExitForCode never returns kUnavailable, so only failures judged by their error name get here.
  // Their bus text is replaced, and a missing daemon is told apart from a daemon that lacks the
  // object or method.
  if (f.exit == kUnavailable && !f.code) {
    detail = "the daemon does not offer this (" + remote->name + ")";
    if (remote->name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        remote->name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
      detail = "the daemon is not running on this bus";
    }
  }
  f.message = std::string(what) + ": " + detail + (f.code ? " (code " + std::to_string(*f.code) + ")" : "");
  return f;
}

bool Event::IsProperty(const Object& o, std::string_view property) const {
  // Only properties sent along with a new value count, since changed is filled from the second
  // argument of the signal.
  return message.path == o.path && changed_interface == o.interface && changed.count(std::string(property)) != 0;
}

// An empty on_path means the object's own path. The account interface is accepted for every
// object, so a signal on kSync's path matches under either kSync's or kAccount's interface.
bool Event::IsSignal(const Object& o, std::string_view member, std::string_view on_path) const {
  const std::string_view path = on_path.empty() ? std::string_view(o.path) : on_path;
  return message.path == path && message.member == member &&
         (message.interface == o.interface || message.interface == kAccount.interface);
}

Ctl::Ctl(dc::Conn conn, Options options)
    : conn_(std::move(conn)), options_(options), terminal_(!options.json && ::isatty(STDOUT_FILENO) == 1) {}

Outcome<std::unique_ptr<Ctl>> Ctl::Open(Options options) {
  auto conn = dc::Connection::OpenPrivate(dc::Connection::Bus::Session);
  if (!conn) return Fail(kUnavailable, "cannot connect to the session bus: " + conn.error().Text());
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<Ctl>(new Ctl(*conn, options));
}

Outcome<std::vector<dc::Variant>> Ctl::Call(const Object& o, std::string_view method, std::vector<dc::Variant> args,
                                            std::optional<std::chrono::milliseconds> timeout) const {
  auto r = conn_->Call(o.name, o.path, o.interface, method, args, timeout.value_or(kCallLimit));
  if (!r) return tl::unexpected(FromBusError(r.error(), method));
  return *r;
}

Outcome<dc::VariantMap> Ctl::Properties(const Object& o) const {
  // The call itself goes to the standard properties interface; the object's own interface travels
  // as the argument.
  auto r = conn_->Call(o.name, o.path, kPropsInterface, "GetAll", {dc::MakeString(o.interface)}, kCallLimit);
  if (!r) return tl::unexpected(FromBusError(r.error(), std::string("properties of ") + o.name));
  if (r->empty()) return Fail(kFailed, std::string("properties of ") + o.name + ": empty reply");
  auto m = dc::ReadVariantMap(r->at(0));
  if (!m) return Fail(kFailed, std::string("properties of ") + o.name + ": unexpected reply " + r->at(0).Signature());
  return *m;
}

Outcome<dc::Variant> Ctl::Property(const Object& o, std::string_view name) const {
  auto r = conn_->Call(o.name, o.path, kPropsInterface, "Get", {dc::MakeString(o.interface), dc::MakeString(name)},
                       kCallLimit);
  if (!r) return tl::unexpected(FromBusError(r.error(), std::string(name)));
  if (r->empty()) return Fail(kFailed, std::string(name) + ": empty reply");
  // Get wraps its result in a variant, so the caller is given the content.
  return r->at(0).Unbox();
}

Outcome<void> Ctl::Watch() {
  // A second call changes nothing: the queue and the owners found so far stay in use.
  if (queue_) return {};
  // Subscribe first, then ask for the owners: an owner change in between still arrives.
  queue_ = conn_->Subscribe(1000);
  // Two rules per name: one for the daemon's signals, one for the bus announcing a new owner. The
  // arg0 filter keeps out owner changes of unrelated names.
  std::vector<std::string> rules;
  for (const auto& o : kObjects) {
    rules.push_back(std::string("type='signal',sender='") + o.name + "'");
    rules.push_back(std::string("type='signal',sender='") + kBusName + "',member='NameOwnerChanged',arg0='" + o.name +
                    "'");
  }
  for (const auto& rule : rules) {
    if (auto st = conn_->AddMatch(rule); !st) return tl::unexpected(FromBusError(st.error(), "watch the daemon"));
  }
  for (const auto& o : kObjects) {
    auto r = conn_->Call(kBusName, kBusPath, kBusName, "GetNameOwner", {dc::MakeString(o.name)}, kCallLimit);
    // A failed lookup is no error here: the name may have no owner yet. FromDaemon adds the owner
    // when the bus announces it.
    if (r && !r->empty()) owners_[o.name] = dc::ReadString(r->at(0)).value_or("");
  }
  return {};
}

// Signals are believed only from the bus itself or from the current owner of one of the names:
// a unicast signal reaches this connection whatever its match rules say.
bool Ctl::FromDaemon(const dc::Message& m) {
  if (m.type != dc::Message::Type::Signal) return false;
  if (m.sender == kBusName) {
    if (m.member != "NameOwnerChanged" || m.args.size() != 3) return false;
    auto name = dc::ReadString(m.args[0]);
    // A name that had no owner during Watch is missing from owners_, so it is looked up in
    // kObjects before the change is dropped.
    if (!name || owners_.find(*name) == owners_.end()) {
      bool ours = false;
      for (const auto& o : kObjects) ours = ours || (name && *name == o.name);
      if (!ours) return false;
    }
    // The third argument is the new owner, empty when the name was given up. The change is
    // accepted too, so Next hands it on as an event with three values.
    owners_[*name] = dc::ReadString(m.args[2]).value_or("");
    return true;
  }
  for (const auto& [name, owner] : owners_) {
    // A name without an owner holds an empty string, which must not match a message that has no
    // sender.
    if (!owner.empty() && owner == m.sender) return true;
  }
  return false;
}

std::optional<Event> Ctl::Next(std::chrono::steady_clock::time_point deadline) {
  if (!queue_) return std::nullopt;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    // Waits of at most an hour at a time: a deadline without limit is the largest time point.
    auto left = deadline - now;
    auto m = queue_->PopFor(std::chrono::duration_cast<std::chrono::milliseconds>(std::min<Clock::duration>(left, 1h)));
    // An empty pop is not the end: the loop goes back to the deadline check, which alone decides
    // when time is up.
    if (!m) continue;
    if (!FromDaemon(*m)) continue;
    Event e;
    e.message = *m;
    if (m->interface == kPropsInterface && m->member == "PropertiesChanged" && m->args.size() >= 2) {
      // Arguments that cannot be read leave these fields empty; the event is still returned but
      // matches no IsProperty test.
      e.changed_interface = dc::ReadString(m->args[0]).value_or("");
      e.changed = dc::ReadVariantMap(m->args[1]).value_or(dc::VariantMap{});
    } else if (m->args.size() == 1 && m->args[0].Signature() == "av") {
      // One argument of type "av" holding "a" and 3 becomes two values, as if the signal had
      // carried them separately.
      for (const auto& v : m->args[0].Children()) e.values.push_back(v.Unbox());
    } else {
      e.values = m->args;
    }
    return e;
  }
}

void Ctl::Progress(const std::string& line) const {
  if (!terminal_) return;
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

std::optional<bool> MapBool(const dc::VariantMap& m, const std::string& key) {
  auto it = m.find(key);
  // A missing key gives nullopt rather than false, so callers can tell "not reported" from "off".
  if (it == m.end()) return std::nullopt;
  return dc::ReadBool(it->second.Unbox());
}

std::optional<std::string> MapString(const dc::VariantMap& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return dc::ReadString(it->second.Unbox());
}

std::string LocalTime(int64_t unix_seconds) {
  // Zero and negative times stand for "has not happened". A time of 1 in a zone one hour ahead of
  // UTC prints as "1970-01-01 01:00:01 +0100".
  if (unix_seconds <= 0) return "never";
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &tm);
  return buf;
}

std::optional<bool> ParseOnOff(std::string_view text) {
  std::string t;
  // std::tolower is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char first.
  for (char c : text) t.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (t == "on" || t == "true" || t == "1" || t == "yes") return true;
  if (t == "off" || t == "false" || t == "0" || t == "no") return false;
  return std::nullopt;
}

}  // namespace talvex::cmd::ctl
